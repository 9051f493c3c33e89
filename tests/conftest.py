import ctypes

import pytest

import channel_domain_ext


@pytest.fixture(scope="session")
def lib():
    """The built extension as a C library. PyDLL keeps the interpreter lock
    held during calls, as the routines that touch Python objects need."""
    return ctypes.PyDLL(channel_domain_ext.__file__)
