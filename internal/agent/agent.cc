// agent: being written.
