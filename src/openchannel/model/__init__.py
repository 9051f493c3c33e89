"""The model: the mesh, the quantities on it, boundaries, sources, time stepping and the simulation.

Everything here works on a `~openchannel.model.quantities.Domain`'s arrays; the
per-stage passes run in the native engine (`openchannel.engine`), which calls
the flux module. ``import openchannel as oc`` gives the public names
(``oc.Simulation``, ``oc.Mesh``, the boundary classes, ...).
"""
