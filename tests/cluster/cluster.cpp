// Placeholder; the cluster harness replaces this file.
