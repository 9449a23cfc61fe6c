"""quorvel: a fast test runner for Python projects.

Test authors write ``import quorvel as qor`` and use ``qor.mark``, ``qor.parametrize`` and
``qor.fixture``.
"""

__version__ = "4.0.0"
