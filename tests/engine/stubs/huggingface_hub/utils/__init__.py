class GatedRepoError(Exception):
    """The hub refused a gated repository."""
