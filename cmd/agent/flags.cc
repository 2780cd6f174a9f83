// flags: being written.
