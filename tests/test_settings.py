"""The SORVANE_* variables: one declaration each, read with the same checks and messages
whether one variable is read where it is used or all of them at once."""
import pytest

from sorvane import settings
from sorvane.settings import Environment


@pytest.fixture
def clean_env(monkeypatch):
    for name in Environment.model_fields:
        monkeypatch.delenv(settings.env_var(name), raising=False)
    return monkeypatch


@pytest.mark.parametrize("name, raw, message", [
    ("ocr_min_confidence", "101", "SORVANE_OCR_MIN_CONFIDENCE deve ser um número de 0 a 100, não '101'"),
    ("ocr_min_confidence", "alto", "SORVANE_OCR_MIN_CONFIDENCE deve ser um número de 0 a 100, não 'alto'"),
    ("ocr_workers", "9", "SORVANE_OCR_WORKERS deve ser um inteiro de 1 a 8, não '9'"),
    ("ocr_workers", "2.5", "SORVANE_OCR_WORKERS deve ser um inteiro de 1 a 8, não '2.5'"),
    ("provider_deadline", "abc", "SORVANE_PROVIDER_DEADLINE deve ser um número de segundos, não 'abc'"),
    ("provider_deadline", "-1", "prazo do provider deve ser positivo e finito, não -1.0"),
    ("provider_deadline", "inf", "prazo do provider deve ser positivo e finito, não inf"),
    ("cache_ttl", "0", "SORVANE_CACHE_TTL must be a number of seconds > 0, not '0'"),
    ("cache_ttl", "nan", "SORVANE_CACHE_TTL must be a number of seconds > 0, not 'nan'"),
    ("rate_max_wait", "-1", "SORVANE_RATE_MAX_WAIT must be a number of seconds >= 0, not '-1'"),
    ("rate_cnpja", "5/dia", "invalid rate '5/dia': expected N/s, N/min or N/h (or off), e.g. 3/min"),
    ("rate_llm", "5/min:0", "invalid rate '5/min:0': the burst must be a whole number >= 1"),
])
def test_a_bad_value_is_refused_with_its_own_message(clean_env, name, raw, message):
    clean_env.setenv(settings.env_var(name), raw)
    for read in (lambda: settings.value(name), settings.read):
        with pytest.raises(ValueError) as err:
            read()
        assert str(err.value) == message  # the check's words, not pydantic's


@pytest.mark.parametrize("name, raw, expected", [
    ("ocr_workers", " 3 ", 3),
    ("ocr_min_confidence", "0", 0.0),
    ("rate_max_wait", "0", 0.0),
    ("cache_ttl", "60", 60.0),
    ("rate_brasilapi", " off ", "off"),
    ("registry", " /dados/registro.db ", "/dados/registro.db"),
    # blank is unset: the default, not an error
    ("ocr_workers", "   ", None),
    ("cache_ttl", "", 86400.0),
    ("provider_deadline", " ", 90.0),
])
def test_values_read_alone_and_all_at_once_agree(clean_env, name, raw, expected):
    clean_env.setenv(settings.env_var(name), raw)
    assert settings.value(name) == expected
    assert getattr(settings.read(), name) == expected


def test_each_declaration_is_documented_and_its_default_passes_its_own_check(clean_env):
    env = settings.read()
    for name, field in Environment.model_fields.items():
        assert field.description and field.json_schema_extra["read_by"] and field.json_schema_extra["default_doc"]
        assert getattr(env, name) == field.default
        if field.default is not None:  # a default the variable could not be set to would be a typo
            clean_env.setenv(settings.env_var(name), str(field.default))
            assert settings.value(name) == field.default
            clean_env.delenv(settings.env_var(name))
