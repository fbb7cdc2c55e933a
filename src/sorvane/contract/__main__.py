"""``python -m sorvane.contract``: the ``sorvane-verificar`` command line."""
import sys

from sorvane.contract.cli import main

sys.exit(main())
