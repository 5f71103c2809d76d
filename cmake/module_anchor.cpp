// Empty translation unit: a driver module is its core library linked whole.
