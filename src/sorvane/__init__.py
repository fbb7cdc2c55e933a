"""sorvane: verificação de contratos comerciais brasileiros."""
