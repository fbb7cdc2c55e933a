"""Contract verification."""
