"""zerlo: a store for many datasets of named N-dimensional arrays."""

from . import _zerlo
from ._zerlo import *  # noqa: F401,F403  (exactly the names in _zerlo.__all__)
from ._zerlo import PanicException  # noqa: F401  (an internal fault; not in __all__)

__all__ = list(_zerlo.__all__)
__version__ = _zerlo.__version__
