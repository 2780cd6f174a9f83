// api: being written.
