// register: being written.
