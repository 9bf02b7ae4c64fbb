"""orvel."""
