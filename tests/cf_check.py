"""CF-1.8 compliance of a NetCDF file, as the IOOS compliance-checker judges
it (with the standard-name table it bundles: nothing is fetched)."""

import json
import tempfile
from pathlib import Path


def cf_problems(path) -> list:
    """Every error and warning compliance-checker's ``cf:1.8`` check finds
    in the file (at its normal criteria, which report the medium and low
    priorities too), as "section: message" lines; [] for a compliant file."""
    from compliance_checker.runner import CheckSuite, ComplianceChecker

    CheckSuite.load_all_available_checkers()
    with tempfile.TemporaryDirectory() as folder:
        report = Path(folder) / "report.json"
        ComplianceChecker.run_checker(str(path), ["cf:1.8"], verbose=1, criteria="normal",
                                      output_filename=str(report), output_format="json")
        results = json.loads(report.read_text())["cf:1.8"]
    problems = []
    for priority in ("high_priorities", "medium_priorities", "low_priorities"):
        for check in results.get(priority, []):
            if check["value"][0] < check["value"][1]:
                problems.extend(f"{check['name']}: {m}" for m in check["msgs"])
    return problems
