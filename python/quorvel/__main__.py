"""Console entry point: ``quorvel ...`` and ``python -m quorvel ...``."""

import sys


def main() -> None:
    from quorvel import _quorvel

    sys.exit(_quorvel.run(sys.argv[1:]))


if __name__ == "__main__":
    main()
