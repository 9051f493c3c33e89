"""``python -m openchannel``: the same as the ``openchannel`` command."""

import sys

from .cli import main

sys.exit(main())
