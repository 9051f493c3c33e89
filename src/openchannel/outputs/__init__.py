"""Outputs: the CF conventions of the files (`cf`) and the writers of a run's files (`writers`)."""
