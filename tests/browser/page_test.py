#!/usr/bin/env python3
"""serve's page in a real browser: headless Chromium driven by Selenium, against serve and three
simulated phones (iOS 18, 17.2 and the classic 16.5), with tiles from a local server and, in its
last step, with none. One browser session runs every step; each step leaves a screenshot in the
folder given by --shots.

    page_test.py --cli trovia-cli --sim phone-sim --shots DIR [--measure]

--measure also takes the figures of bench/README.md: the page interactive after the request, and
a phone event drawn after the position is sent.
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

ADA = "00008110-001C195E3A01801E"  # iOS 18
BEA = "00008101-000A11112222333E"  # iOS 17.2
CY = "00008030-001A35E11E50802E"   # iOS 16.5, classic
BEA_SENTENCE = "This iPhone runs iOS 17.2, which offers no way in over USB; update it to iOS 17.4 or later."
TOKEN = "page-test-token-0123456789abcdef"
SET = "com.apple.coredevice.action.setsimulatedlocation"
PLAY = "com.apple.coredevice.action.startlocationsimulation"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}", flush=True)
    return condition


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def png(width, height, rows):
    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


# A pale tile with a darker border: a map a person can tell from a blank page, and from no tiles.
TILE = png(256, 256, [[v for x in range(256) for v in ((200, 214, 190) if 0 < x < 255 and 0 < y < 255 else (150, 170, 140))]
                      for y in range(256)])


class Tiles(http.server.BaseHTTPRequestHandler):
    served = 0

    def do_GET(self):
        Tiles.served += 1
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(TILE)))
        self.end_headers()
        self.wfile.write(TILE)

    def log_message(self, *args):
        pass


class Sim:
    def __init__(self, path, work):
        self.dir = work
        self.record = os.path.join(work, "record.jsonl")
        scenario = {
            "devices": [{"udid": u, "device_id": i + 1, "connection": "USB"} for i, u in enumerate((ADA, BEA, CY))],
            "phones": {
                ADA: {"name": "Ada", "developer_mode": True, "product_version": "18.0"},
                BEA: {"name": "Bea", "developer_mode": True, "product_version": "17.2"},
                CY: {"name": "Cy", "developer_mode": True, "product_version": "16.5", "kind": "classic"},
            },
        }
        with open(os.path.join(work, "scenario.json"), "w") as f:
            json.dump(scenario, f)
        self.socket = os.path.join(work, "usbmuxd")
        identity = os.path.join(os.path.dirname(path), "e2e-identity.json")
        self.log = open(os.path.join(work, "sim.log"), "w")
        self.process = subprocess.Popen(
            [path, "--socket", self.socket, "--scenario", os.path.join(work, "scenario.json"), "--record", self.record,
             "--identity", identity], stdout=subprocess.PIPE, stderr=self.log, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("phone-sim did not start; see " + self.log.name)

    def records(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def actions(self):
        return [r for r in self.records() if r.get("channel") == "location" and "action" in r]

    def classic(self):
        return [r for r in self.records() if r.get("event") == "simulate_location"]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.log.close()


class Serve:
    def __init__(self, cli, sim, port, tiles):
        self.port = port
        env = dict(os.environ, USBMUXD_SOCKET_ADDRESS="UNIX:" + sim.socket, HOME=sim.dir,
                   XDG_CONFIG_HOME=os.path.join(sim.dir, ".config"), TROVIA_SERVE_TOKEN=TOKEN, TROVIA_TILE_URL=tiles)
        self.err = open(os.path.join(sim.dir, f"serve-{port}.err"), "a")
        self.process = subprocess.Popen([cli, "serve", "--listen", f"127.0.0.1:{port}"], env=env,
                                        stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("Serving "):
            raise RuntimeError("serve said: " + line)
        self.url = line.split(" ", 1)[1].strip()
        self.base = f"http://127.0.0.1:{port}"

    def call(self, method, path, body=None):
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Authorization": "Bearer " + TOKEN})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read())

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(20)
        self.err.close()


def browser(user_data):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1024,700", f"--user-data-dir={user_data}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(options=options, service=service)
    driver.set_window_size(1024, 700)
    return driver


def wait(driver, condition, what, timeout=15):
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: condition(d))
    except TimeoutException:
        check(False, "timed out waiting for " + what)
        return None


def until(condition, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return None


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def click_map(driver, dx, dy):
    """Clicks the map dx, dy pixels from its centre; answers the pixel and the map's own conversion of it."""
    element = driver.find_element(By.ID, "map")
    before = js(driver, "return trovia.clicks.length")
    ActionChains(driver).move_to_element_with_offset(element, dx, dy).click().perform()
    wait(driver, lambda d: js(d, "return trovia.clicks.length") > before, "the map to take the click")
    return js(driver, "const c = trovia.clicks.at(-1); const p = trovia.map.containerPointToLatLng([c.x, c.y]);"
                      "return {x: c.x, y: c.y, lat: p.lat, lng: p.lng}")


def marker_at(driver):
    return js(driver, "const m = trovia.position; return m._map ? [m.getLatLng().lat, m.getLatLng().lng] : null")


def choose_phone(driver, udid):
    driver.find_element(By.CSS_SELECTOR, f"#phones li[data-udid='{udid}'] input").click()


def text(driver, id_):
    return driver.find_element(By.ID, id_).text


def preview_cli(cli, work, name, content, speed="walk"):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(content)
    out = subprocess.run([cli, "preview", speed, path], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError("preview failed: " + out.stderr)
    return json.loads(out.stdout)["features"][0]


def run(args):
    work = tempfile.mkdtemp(prefix="trovia-page-")
    shots = args.shots
    os.makedirs(shots, exist_ok=True)
    step = [0]

    def shot(driver, name):
        step[0] += 1
        driver.save_screenshot(os.path.join(shots, f"{step[0]:02d}-{name}.png"))

    tiles = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Tiles)
    threading.Thread(target=tiles.serve_forever, daemon=True).start()
    tile_url = f"http://127.0.0.1:{tiles.server_address[1]}/tiles/{{z}}/{{x}}/{{y}}.png"
    sim = Sim(args.sim, work)
    port = free_port()
    server = Serve(args.cli, sim, port, tile_url)
    driver = browser(os.path.join(work, "chromium"))
    started = time.monotonic()
    try:
        # The token URL: the page, the token gone from the address bar, the browser's log clean.
        driver.get(server.url)
        wait(driver, lambda d: js(d, "return document.documentElement.dataset.ready"), "the page to be ready")
        check(driver.current_url == server.base + "/", f"the address bar reads {driver.current_url}")
        wait(driver, lambda d: Tiles.served > 0 and js(d, "return [...document.querySelectorAll('.leaflet-tile-loaded')].length") > 0,
             "tiles from the local tile server")
        shot(driver, "loaded")

        # The phones and their states; the 17.2 phone has its sentence and no controls.
        wait(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#phones li")) == 3, "three phones")
        listed = text(driver, "phones")
        for name in ("Ada", "Bea", "Cy"):
            check(name in listed, f"{name} is listed")
        check("iOS 18.0" in listed and "iOS 17.2" in listed and "iOS 16.5" in listed, "the versions are listed: " + listed)
        check(listed.count("idle") == 3 or "failed" in listed, "each phone shows its state: " + listed)
        choose_phone(driver, BEA)
        wait(driver, lambda d: d.find_element(By.ID, "problem").is_displayed(), "the 17.2 phone's sentence")
        check(text(driver, "problem-sentence") == BEA_SENTENCE, "the 17.2 sentence: " + text(driver, "problem-sentence"))
        check("doctor" in text(driver, "problem-advice"), "the doctor's advice beside it")
        check(not driver.find_element(By.ID, "controls").is_displayed(), "no controls for the 17.2 phone")
        shot(driver, "phone-17.2")
        choose_phone(driver, ADA)
        wait(driver, lambda d: d.find_element(By.ID, "controls").is_displayed(), "the controls of the iOS 18 phone")

        # A click and "Go here": the phone gets the map's own conversion of the clicked pixel.
        clicked = click_map(driver, 60, -40)
        wait(driver, lambda d: d.find_element(By.ID, "go").is_displayed(), "Go here")
        shot(driver, "offer")
        driver.find_element(By.ID, "go").click()
        sent = until(lambda: [a for a in sim.actions() if a["action"] == SET])
        if check(sent, "a set reached the phone"):
            got = sent[-1]["input"]
            check(abs(got["latitude"] - clicked["lat"]) < 1e-6 and abs(got["longitude"] - clicked["lng"]) < 1e-6,
                  f"the phone got {got}, the click was {clicked}")
        wait(driver, lambda d: (m := marker_at(d)) and abs(m[0] - clicked["lat"]) < 1e-9 and abs(m[1] - clicked["lng"]) < 1e-9,
             "the marker at the clicked point")
        shot(driver, "went")

        # Four clicks at walk and Play: exactly the points of /api/preview; the length of preview's.
        driver.find_element(By.CSS_SELECTOR, "input[name=mode][value=route]").click()
        for dx, dy in ((-150, 100), (-60, 40), (30, 90), (120, -20)):
            click_map(driver, dx, dy)
        wait(driver, lambda d: d.find_element(By.ID, "play").is_enabled(), "Play for the four points")
        points = js(driver, "return [...document.querySelectorAll('#route-points li')].length")
        check(points == 4, f"four route points, saw {points}")
        clicks = js(driver, "return trovia.clicks.slice(-4).map(c => [c.lat, c.lng])")
        answered = server.call("POST", "/api/preview", {"speed": "walk", "points": clicks})
        line = answered["features"][0]
        cli_line = preview_cli(args.cli, work, "four.geojson", json.dumps(
            {"type": "LineString", "coordinates": [[lon, lat] for lat, lon in clicks]}))
        shown = driver.find_element(By.ID, "route-summary")
        check(float(shown.get_attribute("data-length")) == cli_line["properties"]["length"],
              f"the length shown {shown.get_attribute('data-length')} against preview's {cli_line['properties']['length']}")
        check(f"{cli_line['properties']['length']} m" in shown.text, "the summary reads the length: " + shown.text)
        shot(driver, "route")
        before = len(sim.actions())
        driver.find_element(By.ID, "play").click()
        played = until(lambda: [a for a in sim.actions()[before:] if a["action"] == PLAY])
        if check(played, "the route reached the phone"):
            waypoints = [[w["latitude"], w["longitude"]] for w in played[-1]["input"]["waypoints"]]
            check(waypoints == [[lat, lon] for lon, lat in line["geometry"]["coordinates"]],
                  f"the phone got {waypoints}, preview answered {line['geometry']['coordinates']}")
            check(played[-1]["input"]["speed"] == 1.4, "at walking speed")
        wait(driver, lambda d: js(d, "return !!trovia.estimated._map"), "the estimated position")
        time.sleep(1.2)
        shot(driver, "route-estimated")

        # A GPX file through the file input: drawn with preview's count of points, and played.
        gpx = ('<?xml version="1.0"?>\n<gpx version="1.1" creator="page-test" xmlns="http://www.topografix.com/GPX/1/1">'
               "<trk><trkseg>" + "".join(f'<trkpt lat="{48.85 + i * 0.0004:.6f}" lon="{2.29 + (i % 7) * 0.0003:.6f}"/>'
                                         for i in range(40)) + "</trkseg></trk></gpx>\n")
        gpx_path = os.path.join(work, "walk.gpx")
        gpx_line = preview_cli(args.cli, work, "walk.gpx", gpx)
        driver.find_element(By.ID, "route-clear").click()
        driver.find_element(By.ID, "route-file").send_keys(gpx_path)
        wait(driver, lambda d: d.find_element(By.ID, "play").is_enabled(), "Play for the GPX file")
        drawn_points = js(driver, "return trovia.map._layers && Object.values(trovia.map._layers)"
                                  ".filter(l => l instanceof L.Polyline && !(l instanceof L.CircleMarker)).map(l => l.getLatLngs().length)")
        count = len(gpx_line["geometry"]["coordinates"])
        check(drawn_points == [count], f"the GPX route drawn with {drawn_points} points, preview has {count}")
        check(shown.get_attribute("data-points") == str(count), "the summary counts preview's points")
        shot(driver, "gpx")
        before = len(sim.actions())
        driver.find_element(By.ID, "play").click()
        played = until(lambda: [a for a in sim.actions()[before:] if a["action"] == PLAY])
        check(played and len(played[-1]["input"]["waypoints"]) == count, "the GPX route played with preview's points")

        # ArrowUp held for 2 s moves north; release stops it.
        driver.find_element(By.CSS_SELECTOR, "input[name=mode][value=go]").click()
        start = click_map(driver, 0, 0)
        driver.find_element(By.ID, "go").click()
        wait(driver, lambda d: (p := js(d, f"return trovia.map && '{ADA}'")) and
             (m := marker_at(d)) and abs(m[0] - start["lat"]) < 1e-9, "the phone at the start of the steering")
        map_element = driver.find_element(By.ID, "map")
        js(driver, "arguments[0].focus()", map_element)
        ActionChains(driver).key_down(Keys.ARROW_UP, map_element).perform()
        time.sleep(2)
        ActionChains(driver).key_up(Keys.ARROW_UP, map_element).perform()
        time.sleep(0.3)
        settled = len(sim.actions())
        time.sleep(1.5)
        sets = [a["input"] for a in sim.actions() if a["action"] == SET]
        check(len(sim.actions()) == settled, f"{len(sim.actions()) - settled} sets after 300 ms of the release")
        check(sets[-1]["latitude"] > start["lat"] + 1e-5, f"moved north: {sets[-1]} from {start}")
        check(abs(sets[-1]["longitude"] - start["lng"]) < 1e-9, "and not east or west")
        shot(driver, "steered")

        # A saved place survives a reload and a restart of serve.
        place = click_map(driver, -80, -80)
        driver.find_element(By.ID, "place-name").send_keys("Picnic spot")
        driver.find_element(By.ID, "save-place").click()
        wait(driver, lambda d: "Picnic spot" in text(d, "places"), "the saved place in the list")
        driver.refresh()
        wait(driver, lambda d: js(d, "return document.documentElement.dataset.ready"), "the page again")
        check("Picnic spot" in text(driver, "places"), "the place after a reload")
        server.stop()
        places_file = os.path.join(work, ".config", "trovia", "places.json")
        check(os.stat(places_file).st_mode & 0o777 == 0o600, "places.json for the user alone")
        server = Serve(args.cli, sim, port, tile_url)
        driver.refresh()
        wait(driver, lambda d: js(d, "return document.documentElement.dataset.ready"), "the page after the restart")
        check("Picnic spot" in text(driver, "places"), "the place after serve restarted")
        saved = server.call("GET", "/api/places")["places"]
        check(saved and abs(saved[0]["lat"] - place["lat"]) < 1e-12, f"places.json holds the clicked point: {saved}")
        shot(driver, "places")

        # The 16.5 phone: the tool walks the route, and the marker follows each position sent.
        choose_phone(driver, CY)
        wait(driver, lambda d: d.find_element(By.ID, "controls").is_displayed(), "the controls of the 16.5 phone")
        driver.find_element(By.CSS_SELECTOR, "input[name=mode][value=route]").click()
        for dx, dy in ((0, 0), (0, -4), (4, -4)):
            click_map(driver, dx, dy)
        wait(driver, lambda d: d.find_element(By.ID, "play").is_enabled(), "Play for the 16.5 phone")
        js(driver, "trovia.drawn.length = 0")
        driver.find_element(By.ID, "play").click()
        walked = until(lambda: len([e for e in sim.classic() if e["kind"] == "set"]) >= 4, timeout=30)
        check(walked, "the tool walked the route on the 16.5 phone")
        time.sleep(0.5)
        sent = [(float(e["latitude"]), float(e["longitude"])) for e in sim.classic() if e["kind"] == "set"]
        drawn = js(driver, "return trovia.drawn.map(d => [d.lat, d.lon])")
        followed = [p for p in sent if any(abs(p[0] - d[0]) < 1e-6 and abs(p[1] - d[1]) < 1e-6 for d in drawn)]
        check(len(followed) >= len(sent) - 1, f"the marker followed {len(followed)} of {len(sent)} positions sent")
        shot(driver, "classic-walk")

        # A narrow window still shows the map and every control.
        driver.set_window_size(400, 800)
        time.sleep(0.3)
        check(driver.find_element(By.ID, "map").size["width"] <= 400, "the map fits 400 px")
        shot(driver, "narrow")
        driver.set_window_size(1024, 700)

        errors = console_errors(driver)
        check(not errors, f"the browser logged errors: {errors}")

        # No tiles: a graticule with degree labels, and the page still works.
        plain_port = free_port()
        plain = Serve(args.cli, sim, plain_port, "")
        try:
            served = Tiles.served
            driver.get(plain.url)
            wait(driver, lambda d: js(d, "return document.documentElement.dataset.ready"), "the page without tiles")
            wait(driver, lambda d: js(d, "return document.querySelectorAll('canvas.leaflet-tile').length") > 0, "the graticule")
            check(Tiles.served == served, "no tile was asked for")
            choose_phone(driver, ADA)
            clicked = click_map(driver, 20, 20)
            driver.find_element(By.ID, "go").click()
            wait(driver, lambda d: (m := marker_at(d)) and abs(m[0] - clicked["lat"]) < 1e-9, "Go here without tiles")
            shot(driver, "no-tiles")
            errors = console_errors(driver)
            check(not errors, f"the browser logged errors without tiles: {errors}")
        finally:
            plain.stop()

        if args.measure:
            measure(driver, server, sim)
    finally:
        print(f"browser steps took {time.monotonic() - started:.1f} s", flush=True)
        driver.quit()
        server.stop()
        sim.stop()
        tiles.shutdown()
        if not failures and not os.environ.get("TROVIA_E2E_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept " + work)


def measure(driver, server, sim):
    loads = []
    for _ in range(20):
        driver.get(server.base + "/")
        wait(driver, lambda d: js(d, "return document.documentElement.dataset.ready"), "the page")
        t = js(driver, "const t = performance.timing; return [t.domInteractive - t.requestStart, "
                       "+document.documentElement.dataset.ready - (t.requestStart - t.navigationStart)]")
        loads.append(t)
    choose_phone(driver, ADA)
    lags = []
    for i in range(50):
        js(driver, "trovia.drawn.length = 0")
        lat, lon = 10 + i * 1e-4, 20.0
        sent = time.time() * 1000
        server.call("PUT", f"/api/phones/{ADA}/location", {"lat": lat, "lon": lon})
        drawn = until(lambda: js(driver, f"return trovia.drawn.find(d => d.lat === {lat} && d.at)"), timeout=5)
        lags.append(drawn["at"] - sent if drawn else float("inf"))
    interactive = sorted(l[0] for l in loads)
    ready = sorted(l[1] for l in loads)
    print(f"MEASURE interactive (domInteractive - requestStart) median {statistics.median(interactive):.1f} ms, "
          f"max {interactive[-1]:.1f} ms over {len(loads)} loads")
    print(f"MEASURE phones drawn (ready - requestStart) median {statistics.median(ready):.1f} ms, max {ready[-1]:.1f} ms")
    print(f"MEASURE phone event drawn after the PUT was sent: median {statistics.median(lags):.1f} ms, "
          f"p90 {sorted(lags)[44]:.1f} ms, max {max(lags):.1f} ms over 50")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--measure", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: the simulated phone needs root for its network namespace and TUN device")
        return 77
    run(args)
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("every check passed; screenshots in " + args.shots)
    return 0


if __name__ == "__main__":
    sys.exit(main())
