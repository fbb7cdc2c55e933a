"""State registrations: the registration records against the straightforward Python
function, on a CNPJá answer with registrations in several states. Both sides spend
most of their time in the same dict lookups and inserts, hence the modest target."""
from harness import Case
from sorvane.contract.countries.br import ie as mod


def py_normalize_registration(reg):
    status = reg.get("status") or {}
    type_ = reg.get("type") or {}
    return {
        "uf": reg.get("state", ""),
        "numero": reg.get("number", ""),
        "tipo": type_.get("text") or "IE",
        "ativa": bool(reg.get("enabled", False)),
        "situacao": status.get("text", ""),
        "data_situacao": reg.get("statusDate", ""),
    }


REGISTRATIONS = [
    {"number": "110042490114", "state": "SP", "enabled": True, "statusDate": "2004-12-22",
     "status": {"id": 1, "text": "Sem restrição"}, "type": {"id": 1, "text": "IE Normal"}},
    {"number": "77480427", "state": "RJ", "enabled": False, "statusDate": "2019-03-01",
     "status": {"id": 4, "text": "Baixada"}, "type": {"id": 1, "text": "IE Normal"}},
    {"number": "0623079040081", "state": "MG", "enabled": True, "statusDate": "2010-06-30",
     "status": {"id": 1, "text": "Sem restrição"}, "type": {"id": 2, "text": "IE Substituto Tributário"}},
    {"number": "9044016688", "state": "PR", "enabled": True, "statusDate": "2015-01-12"},
    {"number": "255219903", "state": "SC", "enabled": True, "statusDate": "2001-08-09",
     "status": None, "type": {"text": ""}},
]

for r in REGISTRATIONS:
    assert mod._normalize_registration(r) == py_normalize_registration(r)


def native():
    f = mod._normalize_registration
    return [f(r) for r in REGISTRATIONS]


def python():
    return [py_normalize_registration(r) for r in REGISTRATIONS]


CASES = [
    Case("_normalize_registration (5 registrations)", native, python, 1.3),
]
