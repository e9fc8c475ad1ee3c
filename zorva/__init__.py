"""zorva: fast numerical computing for Python.

Vectors, N-dimensional arrays, linear algebra, statistics, autodiff tensors,
a small neural-network toolkit, FFT, special functions, calculus and geometry,
computed natively on float64, in parallel where it pays.
"""

from . import _zorva
from ._zorva import *  # noqa: F401,F403
from ._zorva import __all__ as _native_all

FatalError = _zorva.FatalError

__all__ = list(_native_all)
__doc__ = _zorva.__doc__
del _native_all
