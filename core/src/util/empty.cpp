// Placeholder so that a module without sources of its own still forms a library.
