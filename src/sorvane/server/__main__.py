"""``python -m sorvane.server``: the ``sorvane-servidor`` command."""
import sys

from sorvane.server.cli import main

sys.exit(main())
