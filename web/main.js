// The page: a map, the phones live from /api/events, and the controls, each calling serve's API.
import { ApiError, call, phonePath } from './api.js';
import { graticule } from './graticule.js';

const L = window.L;
const $ = (id) => document.getElementById(id);
const stored = (key) => { try { return localStorage.getItem(key); } catch { return null; } };
const store = (key, value) => { try { localStorage.setItem(key, value); } catch { /* private window */ } };

// What tests and measurements read; nothing of the page depends on it.
const hook = { drawn: [], clicks: [] };
window.trovia = hook;

const phones = new Map();
let chosen = stored('trovia.phone');
let target = null;          // the point a click or the search box chose
let played = null;          // {udid, line, speed, started}: a route the phone plays itself
let places = { places: [], recent: [] };

// ---- the map ----
// Leaflet cancels a tile it no longer needs by pointing it at a data: image, which the page's
// Content-Security-Policy refuses (and the browser logs); dropping the address cancels it as well.
const QuietTiles = L.TileLayer.extend({
  _abortLoading() {
    for (const key in this._tiles) {
      if (this._tiles[key].coords.z === this._tileZoom) continue;
      const tile = this._tiles[key].el;
      tile.onload = L.Util.falseFn;
      tile.onerror = L.Util.falseFn;
      if (!tile.complete) {
        tile.removeAttribute('src');
        L.DomUtil.remove(tile);
        delete this._tiles[key];
      }
    }
  },
  _removeTile(key) {
    const tile = this._tiles[key];
    if (!tile) return undefined;
    tile.el.removeAttribute('src');
    return L.GridLayer.prototype._removeTile.call(this, key);
  },
  _tileReady(coords, err, tile) {
    if (!this._map || (tile && !tile.getAttribute('src'))) return undefined;
    return L.GridLayer.prototype._tileReady.call(this, coords, err, tile);
  },
});

const map = L.map('map', { keyboard: false, worldCopyJump: true }).setView([48.8584, 2.2945], 13);
hook.map = map;
const tiles = document.documentElement.dataset.tiles;
if (tiles) {
  const osm = /openstreetmap\.org/.test(tiles);
  new QuietTiles(tiles, {
    maxZoom: 19,
    attribution: osm ? '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors' : '',
  }).addTo(map);
} else {
  graticule(L).addTo(map);
}
// The phone above the route's points, which would hide it at a route's start.
map.createPane('phone').style.zIndex = 650;
const above = { pane: 'phone', renderer: L.svg({ pane: 'phone' }) };
const position = L.circleMarker([0, 0], { ...above, radius: 8, color: '#fff', weight: 3, fillColor: '#1565c0', fillOpacity: 1 });
const estimated = L.circleMarker([0, 0], { ...above, radius: 8, color: '#1565c0', weight: 3, dashArray: '4 3', fill: false });
estimated.bindTooltip('estimated', { permanent: true, direction: 'right', className: 'estimated-label' });
const targetMarker = L.circleMarker([0, 0], { radius: 6, color: '#e65100', weight: 2, fillOpacity: 0.3 });
let routeLine = null;
Object.assign(hook, { position, estimated });

// ---- formatting ----
const metres = (m) => (m < 1000 ? `${m.toFixed(0)} m` : `${(m / 1000).toFixed(2)} km`);
function duration(s) {
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = Math.round(s % 60);
  return h ? `${h} h ${m} min` : m ? `${m} min ${r} s` : `${r} s`;
}
const coordinate = (p) => `${p.lat.toFixed(6)}, ${p.lng.toFixed(6)}`;

function show(id, error) { $(id).textContent = error instanceof ApiError ? error.message : error ? String(error.message || error) : ''; }
async function attempt(errorId, work) {
  show(errorId, '');
  try { return await work(); } catch (e) { show(errorId, e); return undefined; }
}

function speed() {
  const choice = $('speed').value;
  if (choice !== 'custom') return choice;
  return Number($('speed-custom').value);
}

// ---- phones ----
// iOS 17.0 to 17.3 offers no way in over USB, and nothing is served without Developer Mode.
const usable = (p) => p && p.attached !== false && p.state !== 'failed' && p.developer_mode !== 'off' &&
  !/^17\.[0-3](\.|$)/.test(p.ios || '');
const current = () => phones.get(chosen);

function advice(p) {
  if (p.developer_mode === 'off') return 'On the phone: Settings › Privacy & Security › Developer Mode, then restart it. `trovia-cli doctor` checks every step.';
  return 'Run `trovia-cli doctor` in a terminal: it says what to do next.';
}

function renderPhones() {
  const list = $('phones');
  list.replaceChildren();
  $('phones-empty').hidden = phones.size > 0;
  if (!phones.has(chosen) && phones.size) chosen = [...phones.keys()][0];
  for (const p of phones.values()) {
    const item = document.createElement('li');
    const label = document.createElement('label');
    const radio = document.createElement('input');
    radio.type = 'radio';
    radio.name = 'phone';
    radio.value = p.udid;
    radio.checked = p.udid === chosen;
    radio.addEventListener('change', () => { chosen = p.udid; store('trovia.phone', chosen); renderPhones(); });
    const name = document.createElement('span');
    name.textContent = ` ${p.name || p.udid}`;
    const detail = document.createElement('span');
    detail.className = 'detail';
    const state = document.createElement('span');
    state.className = `state ${p.state}`;
    state.textContent = p.attached === false ? 'detached' : p.state;
    detail.append(`${p.connection} · iOS ${p.ios ?? '?'} · Developer Mode ${p.developer_mode} · `, state);
    label.append(radio, name, detail);
    item.dataset.udid = p.udid;
    item.append(label);
    list.append(item);
  }
  const p = current();
  const ok = usable(p);
  $('controls').hidden = !ok;
  $('problem').hidden = !p || ok;
  if (p && !ok) {
    $('problem-sentence').textContent = p.error || (p.attached === false ? 'This phone is not plugged in.' : 'This phone failed.');
    $('problem-advice').textContent = advice(p);
  }
  drawPosition();
}

function drawPosition() {
  const p = current();
  const route = played && p && played.udid === p.udid && p.state === 'route' && played.estimate;
  if (route) {
    position.remove();
    if (!map.hasLayer(estimated)) estimated.addTo(map);
    estimated.setLatLng(estimatedPosition());
  } else {
    estimated.remove();
    if (p && p.location) {
      position.setLatLng([p.location.lat, p.location.lon]);
      if (!map.hasLayer(position)) position.addTo(map);
    } else {
      position.remove();
    }
  }
  // The next frame is when a person sees it.
  if (p && p.location) {
    const drawn = { lat: p.location.lat, lon: p.location.lon };
    requestAnimationFrame(() => { drawn.at = performance.timeOrigin + performance.now(); hook.drawn.push(drawn); });
  }
}

// Where a phone that plays the route itself should be: the route's length covered at its speed.
function estimatedPosition() {
  const { line, metresPerSecond, started } = played;
  let left = ((performance.now() - started) / 1000) * metresPerSecond;
  for (let i = 1; i < line.length; i++) {
    const a = L.latLng(line[i - 1]), b = L.latLng(line[i]);
    const d = a.distanceTo(b);
    if (left <= d && d > 0) {
      const f = left / d;
      return L.latLng(a.lat + (b.lat - a.lat) * f, a.lng + (b.lng - a.lng) * f);
    }
    left -= d;
  }
  return L.latLng(line[line.length - 1]);
}
setInterval(() => { if (played && played.estimate && current()?.state === 'route') drawPosition(); }, 500);

function update(p) {
  phones.set(p.udid, p);
  renderPhones();
}

async function listen() {
  const listed = await call('GET', '/api/phones').catch(() => ({ phones: [] }));
  for (const p of listed.phones) phones.set(p.udid, p);
  renderPhones();
  const p = current();
  if (p && p.location) map.setView([p.location.lat, p.location.lon], map.getZoom());
  const events = new EventSource('/api/events');
  events.addEventListener('phone', (e) => update(JSON.parse(e.data)));
}

// ---- go there ----
function offer(latlng) {
  target = L.latLng(latlng.lat, latlng.lng);
  targetMarker.setLatLng(target).addTo(map);
  const p = current();
  const from = p && p.location ? ` · ${metres(map.distance([p.location.lat, p.location.lon], target))} from the phone` : '';
  $('offer-text').textContent = `${coordinate(target)}${from}`;
  $('offer').hidden = false;
  show('offer-error', '');
}

async function goTo(latlng, errorId = 'offer-error') {
  const p = current();
  if (!p) return;
  const answer = await attempt(errorId, () => call('PUT', phonePath(p.udid, 'location'), { lat: latlng.lat, lon: latlng.lng }));
  if (!answer) return;
  played = null;
  update(answer);
  remember({ lat: latlng.lat, lon: latlng.lng });
}

$('go').addEventListener('click', () => target && goTo(target));
$('wander').addEventListener('click', () => {
  const p = current();
  if (!p || !target) return;
  attempt('offer-error', async () => { await call('POST', phonePath(p.udid, 'wander'), { lat: target.lat, lon: target.lng }); played = null; });
});

$('search-form').addEventListener('submit', (e) => {
  e.preventDefault();
  show('search-error', '');
  const text = $('search').value.trim();
  const pair = text.match(/^(-?\d+(?:\.\d+)?)\s*[,\s]\s*(-?\d+(?:\.\d+)?)$/);
  let found = null;
  if (pair) {
    const lat = Number(pair[1]), lon = Number(pair[2]);
    if (Math.abs(lat) > 90 || Math.abs(lon) > 180) return show('search-error', 'The coordinate is off the map: latitude -90 to 90, longitude -180 to 180.');
    found = L.latLng(lat, lon);
  } else {
    const place = places.places.find((q) => q.name.toLowerCase() === text.toLowerCase());
    if (place) found = L.latLng(place.lat, place.lon);
  }
  if (!found) return show('search-error', 'Give "lat, lon" in decimal degrees, or the name of a saved place.');
  map.setView(found, Math.max(map.getZoom(), 15));
  offer(found);
});

// ---- routes ----
const mode = () => document.querySelector('input[name=mode]:checked').value;
let routePoints = [];       // L.Marker, draggable
let routeFile = null;       // {name, text}: a file previewed, played as it is
let preview = null;

function pointIcon(n) { return L.divIcon({ className: 'route-point', html: String(n), iconSize: [20, 20] }); }

function addPoint(latlng) {
  routeFile = null;
  const marker = L.marker(latlng, { draggable: true, keyboard: false, icon: pointIcon(routePoints.length + 1) });
  marker.on('dragend', refreshRoute);
  marker.on('contextmenu', () => removePoint(marker));
  marker.addTo(map);
  routePoints.push(marker);
  refreshRoute();
}

function removePoint(marker) {
  marker.remove();
  routePoints = routePoints.filter((m) => m !== marker);
  refreshRoute();
}

function renderPointList() {
  const list = $('route-points');
  list.replaceChildren();
  routePoints.forEach((m, i) => {
    m.setIcon(pointIcon(i + 1));
    const item = document.createElement('li');
    item.append(coordinate(m.getLatLng()));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = '×';
    remove.setAttribute('aria-label', `Remove point ${i + 1}`);
    remove.addEventListener('click', () => removePoint(m));
    item.append(remove);
    list.append(item);
  });
}

function routeBody() {
  if (routeFile) return { path: `/api/preview?speed=${encodeURIComponent(speed())}`, body: routeFile.text, type: 'application/octet-stream' };
  return { body: { speed: speed(), points: routePoints.map((m) => [m.getLatLng().lat, m.getLatLng().lng]) } };
}

let previewing = 0;
async function refreshRoute() {
  renderPointList();
  const ready = routeFile || routePoints.length >= 2;
  $('route-clear').disabled = !(routeFile || routePoints.length);
  $('play').disabled = true;
  preview = null;
  if (!ready) {
    if (routeLine) routeLine.remove();
    $('route-summary').textContent = routePoints.length ? 'Add another point.' : '';
    return;
  }
  const asked = ++previewing;
  const { path = '/api/preview', body, type } = routeBody();
  const answer = await attempt('route-error', () => call('POST', path, body, type));
  if (asked !== previewing) return;
  if (!answer) { $('route-summary').textContent = ''; if (routeLine) routeLine.remove(); return; }
  const line = answer.features[0];
  preview = { coordinates: line.geometry.coordinates, ...line.properties };
  if (routeLine) routeLine.remove();
  routeLine = L.polyline(preview.coordinates.map(([lon, lat]) => [lat, lon]), { color: '#1565c0', weight: 4, opacity: 0.8 }).addTo(map);
  if (routeFile) map.fitBounds(routeLine.getBounds(), { padding: [30, 30] });
  const summary = $('route-summary');
  summary.dataset.length = preview.length;
  summary.dataset.points = preview.coordinates.length;
  summary.textContent = `${routeFile ? `${routeFile.name}: ` : ''}${preview.length} m, ${duration(preview.duration)} at ${preview.speed} m/s, ${preview.coordinates.length} points sent`;
  $('play').disabled = false;
}

map.on('click', (e) => {
  hook.clicks.push({ x: e.containerPoint.x, y: e.containerPoint.y, lat: e.latlng.lat, lng: e.latlng.lng });
  if (mode() === 'route') addPoint(e.latlng);
  else offer(e.latlng);
});
for (const radio of document.querySelectorAll('input[name=mode]')) {
  radio.addEventListener('change', () => { if (mode() === 'route') { $('offer').hidden = true; targetMarker.remove(); } });
}
$('speed').addEventListener('change', () => { $('speed-custom').hidden = $('speed').value !== 'custom'; refreshRoute(); });
$('speed-custom').addEventListener('change', refreshRoute);

$('route-clear').addEventListener('click', () => {
  for (const m of routePoints) m.remove();
  routePoints = [];
  routeFile = null;
  $('route-file').value = '';
  show('route-error', '');
  refreshRoute();
});

$('play').addEventListener('click', async () => {
  const p = current();
  if (!p || !preview) return;
  const { path, body, type } = routeBody();
  const where = path ? phonePath(p.udid, `route?speed=${encodeURIComponent(speed())}`) : phonePath(p.udid, 'route');
  const answer = await attempt('route-error', () => call('POST', where, body, type));
  if (!answer) return;
  // A phone of iOS 17.4 or later walks the route itself and says nothing on the way: the page
  // estimates where it is. An older one is driven by the tool, whose every position is an event.
  const major = Number((p.ios || '0').split('.')[0]);
  played = {
    udid: p.udid, line: preview.coordinates.map(([lon, lat]) => [lat, lon]),
    metresPerSecond: preview.speed, started: performance.now(), estimate: major >= 17,
  };
  drawPosition();
});

async function loadFile(file) {
  if (!file) return;
  if (file.size > 100 * 1024 * 1024) return show('route-error', 'The file is larger than 100 MiB.');
  for (const m of routePoints) m.remove();
  routePoints = [];
  routeFile = { name: file.name, text: await file.text() };
  refreshRoute();
}
$('route-file').addEventListener('change', (e) => loadFile(e.target.files[0]));
const mapElement = $('map');
mapElement.addEventListener('dragover', (e) => { e.preventDefault(); });
mapElement.addEventListener('drop', (e) => { e.preventDefault(); loadFile(e.dataTransfer.files[0]); });

// ---- steering ----
const directions = {
  ArrowUp: [1, 0], KeyW: [1, 0], ArrowDown: [-1, 0], KeyS: [-1, 0],
  ArrowLeft: [0, -1], KeyA: [0, -1], ArrowRight: [0, 1], KeyD: [0, 1],
};
const held = new Set();
let steering = Promise.resolve();
let lastSteer = '';

// One request at a time, in order: a release never overtakes the press before it.
function steer() {
  let north = 0, east = 0;
  for (const key of held) { north += directions[key][0]; east += directions[key][1]; }
  const moving = north !== 0 || east !== 0;
  const heading = moving ? ((Math.atan2(east, north) * 180) / Math.PI + 360) % 360 : 0;
  const body = { heading, speed: moving ? speed() : 0 };
  const key = JSON.stringify(body);
  if (key === lastSteer) return;
  lastSteer = key;
  const p = current();
  if (!p) return;
  steering = steering.then(() => attempt('steer-error', async () => update(await call('PUT', phonePath(p.udid, 'joystick'), body))));
}

function press(code) { if (!directions[code] || held.has(code)) return; held.add(code); steer(); }
function release(code) { if (!held.delete(code)) return; steer(); }
function releaseAll() { if (!held.size) return; held.clear(); steer(); }

mapElement.addEventListener('keydown', (e) => {
  if (!directions[e.code] || e.altKey || e.ctrlKey || e.metaKey) return;
  e.preventDefault();
  if (!e.repeat) press(e.code);
});
mapElement.addEventListener('keyup', (e) => { if (directions[e.code]) { e.preventDefault(); release(e.code); } });
mapElement.addEventListener('blur', releaseAll);
window.addEventListener('blur', releaseAll);
for (const button of $('pad').querySelectorAll('button')) {
  const code = button.dataset.key;
  const down = (e) => { e.preventDefault(); button.classList.add('held'); press(code); };
  const up = () => { button.classList.remove('held'); release(code); };
  button.addEventListener('pointerdown', (e) => { button.setPointerCapture(e.pointerId); down(e); });
  button.addEventListener('pointerup', up);
  button.addEventListener('pointercancel', up);
  button.addEventListener('keydown', (e) => { if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) down(e); });
  button.addEventListener('keyup', (e) => { if (e.key === ' ' || e.key === 'Enter') up(); });
}

$('clear').addEventListener('click', async () => {
  const p = current();
  if (!p) return;
  const answer = await attempt('steer-error', () => call('DELETE', phonePath(p.udid, 'location')));
  if (answer) { played = null; update(answer); }
});

// ---- places ----
function renderPlaces() {
  const fill = (id, entries, named) => {
    const list = $(id);
    list.replaceChildren();
    entries.forEach((q, i) => {
      const item = document.createElement('li');
      const go = document.createElement('button');
      go.type = 'button';
      go.className = 'place';
      go.textContent = named ? q.name : `${q.lat.toFixed(5)}, ${q.lon.toFixed(5)}`;
      go.setAttribute('aria-label', `Go to ${go.textContent}`);
      go.addEventListener('click', () => { map.setView([q.lat, q.lon]); goTo(L.latLng(q.lat, q.lon), 'place-error'); });
      item.append(go);
      if (named) {
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.textContent = '×';
        remove.setAttribute('aria-label', `Forget ${q.name}`);
        remove.addEventListener('click', () => savePlaces({ ...places, places: places.places.filter((_, j) => j !== i) }));
        item.append(remove);
      }
      list.append(item);
    });
  };
  fill('places', places.places, true);
  fill('recent', places.recent, false);
}

async function savePlaces(next) {
  const answer = await attempt('place-error', () => call('PUT', '/api/places', next));
  if (answer) { places = answer; renderPlaces(); }
  return answer;
}

function remember(point) {
  const recent = [point, ...places.recent.filter((q) => q.lat !== point.lat || q.lon !== point.lon)].slice(0, 20);
  savePlaces({ ...places, recent });
}

$('place-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const name = $('place-name').value.trim();
  const p = current();
  const where = target ? { lat: target.lat, lon: target.lng } : p && p.location ? { ...p.location } : null;
  if (!name) return show('place-error', 'Give the place a name.');
  if (!where) return show('place-error', 'Click the map first, or send the phone somewhere.');
  savePlaces({ ...places, places: [...places.places.filter((q) => q.name !== name), { name, ...where }] })
    .then((saved) => { if (saved) $('place-name').value = ''; });
});

async function start() {
  places = (await call('GET', '/api/places').catch(() => null)) || places;
  renderPlaces();
  await listen();
  document.documentElement.dataset.ready = String(performance.now());
}
start();
