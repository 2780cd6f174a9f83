// supervise: being written.
