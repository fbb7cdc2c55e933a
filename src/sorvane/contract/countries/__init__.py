"""Brazilian country support."""
