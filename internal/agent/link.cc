// link: being written.
