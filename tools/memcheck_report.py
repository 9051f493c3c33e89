"""Counts the errors of a valgrind XML log whose stack passes through the
extension module, and prints them. Exit status 1 when there are any."""

import sys
import xml.etree.ElementTree as ET

MODULE = "channel_domain_ext"


def main(path):
    root = ET.parse(path).getroot()
    total, ours = 0, []
    for error in root.iter("error"):
        total += 1
        objs = [f.findtext("obj") or "" for f in error.iter("frame")]
        if any(MODULE in o for o in objs):
            ours.append(error)
    for error in ours:
        kind = error.findtext("kind")
        what = error.findtext("what") or error.findtext("xwhat/text")
        print(f"{kind}: {what}")
        for frame in error.iter("frame"):
            print("   ", frame.findtext("fn"), frame.findtext("obj"))
    print(f"memcheck: {len(ours)} errors in {MODULE} ({total} in the whole process)")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
