"""The web pages in a real headless Chromium (Debian's chromium and chromium-driver, driven
by Selenium) against the real server process: log in with a token, upload the sample
contract and see APROVADO, upload a contract with a planted fault, review its PENDENTE with
a note, and find the note in the audit trail.

Needs the Debian packages 'chromium' and 'chromium-driver' and fails without them."""
from __future__ import annotations

import shutil
import tempfile

import pytest

NOTE = "Endereço novo confirmado por telefone com o fornecedor"


def _driver_paths() -> tuple[str, str]:
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not browser or not driver:
        pytest.fail("headless Chromium and its driver are needed: install the Debian packages 'chromium' and "
                    "'chromium-driver' (tools/system-packages.txt; tools/test.sh installs them as root)")
    return browser, driver


@pytest.fixture
def chrome(tmp_path):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    browser, driver = _driver_paths()
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--disable-extensions", "--disable-background-networking", "--disable-component-update",
                 "--window-size=1280,1000", f"--user-data-dir={tempfile.mkdtemp(dir=tmp_path)}"):
        options.add_argument(flag)
    session = webdriver.Chrome(service=Service(executable_path=driver), options=options)
    session.set_page_load_timeout(30)
    try:
        yield session
    finally:
        session.quit()


def _wait(chrome, condition, timeout=30.0):
    """Until the page that a click loads meets ``condition`` (a click does not wait for it)."""
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait

    # While the next page loads, the elements of the last one go stale or are not there yet.
    return WebDriverWait(chrome, timeout, poll_frequency=0.1,
                         ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)).until(condition)


def _wait_verdict(chrome, timeout=60.0) -> str:
    from selenium.webdriver.common.by import By

    def done(driver):
        if "concluido" in driver.find_element(By.ID, "estado").text:
            return driver.find_element(By.ID, "veredito").text
        driver.refresh()
        return False

    return _wait(chrome, done, timeout)


def _upload(chrome, server, pdf):
    from selenium.webdriver.common.by import By

    chrome.get(server.url + "/enviar")
    chrome.find_element(By.ID, "arquivos").send_keys(str(pdf))
    assert pdf.name in chrome.find_element(By.ID, "escolhidos").text  # the page's script lists it
    chrome.find_element(By.ID, "enviar").click()
    _wait(chrome, lambda d: "/verificacoes/" in d.current_url)


def test_upload_review_and_audit_in_a_real_browser(chrome, live_server, srv, sample, tmp_path):
    from selenium.webdriver.common.by import By

    dados = tmp_path / "dados.db"
    secret = srv.cli_token(dados, "compras", "enviar", "revisar")
    server = live_server(dados=dados)

    chrome.get(server.url + "/")
    assert chrome.current_url.endswith("/entrar")
    chrome.find_element(By.ID, "token").send_keys(secret)
    chrome.find_element(By.ID, "entrar").click()
    _wait(chrome, lambda d: d.current_url.endswith("/fila"))
    assert "equipe compras" in chrome.find_element(By.TAG_NAME, "header").text
    # The session cookie is out of the page's scripts' reach.
    assert chrome.execute_script("return document.cookie") == ""

    _upload(chrome, server, sample.pdf["aprovado"])
    assert _wait_verdict(chrome) == "APROVADO"

    _upload(chrome, server, sample.pdf["pendente"])
    assert _wait_verdict(chrome) == "PENDENTE"
    pending_rows = [r.text for r in chrome.find_elements(By.CSS_SELECTOR, "#campos tr.pendente")]
    assert len(pending_rows) == 1 and "Endereço" in pending_rows[0] and "Rua Augusta" in pending_rows[0]

    chrome.find_element(By.CSS_SELECTOR, "input[name=decisao][value=aprovar]").click()
    chrome.find_element(By.ID, "nota").send_keys(NOTE)
    chrome.find_element(By.ID, "decidir").click()
    _wait(chrome, lambda d: "aprovado → APROVADO" in d.find_element(By.ID, "revisao").text)
    assert not chrome.find_elements(By.ID, "form-revisao")
    audit = chrome.find_element(By.ID, "auditoria").text
    assert "revisado" in audit and NOTE in audit

    chrome.get(server.url + "/fila?veredito=APROVADO")
    rows = chrome.find_elements(By.CSS_SELECTOR, "#fila tbody tr")
    assert sorted(r.find_element(By.TAG_NAME, "a").text for r in rows) == ["aprovado.pdf", "pendente.pdf"]
