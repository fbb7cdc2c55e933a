"""``sorvane-servidor``: contract verification as a service for a team.

Upload of PDFs (API and web pages), a persistent job queue verified by worker processes (or
a Dask cluster), review of the PENDENTE results with a mandatory note, and an append-only
audit trail. ``create_app`` builds the ASGI application; ``sorvane.server.cli`` runs it.
"""
