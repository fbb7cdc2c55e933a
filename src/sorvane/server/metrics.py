"""The server's metrics in the Prometheus text format (prometheus_client, one registry per
application so that two applications in one process keep their own counts)."""
from __future__ import annotations

from typing import Any

from prometheus_client import CONTENT_TYPE_LATEST, CollectorRegistry, Counter, Gauge, Histogram, generate_latest

from sorvane.server.store import ESTADOS


class Metrics:
    def __init__(self, store: Any) -> None:
        self.registry = CollectorRegistry()
        self.envios = Counter("sorvane_envios", "PDFs enviados, por desfecho", ["desfecho"], registry=self.registry)
        self.recusas = Counter("sorvane_envios_recusados", "Envios recusados, por status HTTP", ["status"],
                               registry=self.registry)
        self.verificacoes = Counter("sorvane_verificacoes", "Verificações concluídas, por veredito", ["veredito"],
                                    registry=self.registry)
        self.duracao = Histogram("sorvane_verificacao_segundos", "Duração de uma verificação num worker",
                                 buckets=(0.25, 0.5, 1, 2, 5, 10, 30, 60, 120, 300, 600), registry=self.registry)
        fila = Gauge("sorvane_verificacoes_estado", "Verificações por estado", ["estado"], registry=self.registry)
        self._store = store
        self._fila = fila

    def submitted(self, new: bool) -> None:
        self.envios.labels("novo" if new else "duplicado").inc()

    def refused(self, status: int) -> None:
        self.recusas.labels(str(status)).inc()

    def done(self, job_id: str, result: dict, seconds: float) -> None:
        self.verificacoes.labels(str(result.get("resultado_final") or "PENDENTE")).inc()
        self.duracao.observe(seconds)

    def exposition(self) -> tuple[bytes, str]:
        counts = self._store.counts()
        for estado in ESTADOS:
            self._fila.labels(estado).set(counts[estado])
        return generate_latest(self.registry), CONTENT_TYPE_LATEST
