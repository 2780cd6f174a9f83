// runtime: being written.
