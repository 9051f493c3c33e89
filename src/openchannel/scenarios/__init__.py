"""Scenarios: the scenario file format, the built-in scenarios and the run of a scenario to its files.

`scenario` reads and checks scenario files into plain data, `builtin` holds
the scenarios that ship with openchannel, and `runner` builds a
`~openchannel.model.simulation.Simulation` from a scenario, runs it and
writes its outputs.
"""
