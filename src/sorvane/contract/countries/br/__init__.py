"""Brazil: CNPJ registry, state registrations and contract keyword screening."""
