"""Developer tools that sit beside the product and are never shipped with it."""
