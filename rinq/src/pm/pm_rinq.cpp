// Placeholder until the launcher sources land.
