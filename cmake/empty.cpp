// Placeholder for a library group that has no modules yet.
