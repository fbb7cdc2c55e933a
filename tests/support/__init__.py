"""Test support: leak checks and local HTTP servers."""
