// dispatch: being written.
