"""Helpers shared by the test suites: the ctypes binding, array builders, cases."""
