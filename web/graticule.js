// Without tiles the map still shows where it is: lines every so many degrees, each labelled.
const steps = [30, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001];

function stepFor(zoom) {
  // About four lines across a 256-pixel tile.
  const degreesPerTile = 360 / 2 ** zoom;
  return steps.find((s) => s <= degreesPerTile / 2) ?? steps[steps.length - 1];
}

function label(value, positive, negative, step) {
  const digits = step >= 1 ? 0 : Math.min(3, Math.ceil(-Math.log10(step)));
  const hemisphere = value > 0 ? positive : value < 0 ? negative : '';
  return `${Math.abs(value).toFixed(digits)}°${hemisphere}`;
}

export function graticule(L) {
  const Layer = L.GridLayer.extend({
    createTile(coords) {
      const tile = document.createElement('canvas');
      const size = this.getTileSize();
      tile.width = size.x;
      tile.height = size.y;
      const context = tile.getContext('2d');
      const map = this._map;
      const nw = map.unproject(coords.scaleBy(size), coords.z);
      const se = map.unproject(coords.scaleBy(size).add(size), coords.z);
      const step = stepFor(coords.z);
      const toPixel = (latlng) => map.project(latlng, coords.z).subtract(coords.scaleBy(size));
      context.strokeStyle = '#9aa9b6';
      context.fillStyle = '#40505e';
      context.font = '11px system-ui, sans-serif';
      context.lineWidth = 1;
      for (let lon = Math.ceil(nw.lng / step) * step; lon <= se.lng; lon += step) {
        const x = Math.round(toPixel([0, lon]).x) + 0.5;
        context.beginPath(); context.moveTo(x, 0); context.lineTo(x, size.y); context.stroke();
        // A label that would run off the tile goes on the line's other side.
        const text = label(+lon.toFixed(6), 'E', 'W', step);
        const width = context.measureText(text).width;
        context.fillText(text, x + 3 + width > size.x ? x - 3 - width : x + 3, 12);
      }
      for (let lat = Math.ceil(se.lat / step) * step; lat <= nw.lat; lat += step) {
        const y = Math.round(toPixel([lat, 0]).y) + 0.5;
        context.beginPath(); context.moveTo(0, y); context.lineTo(size.x, y); context.stroke();
        context.fillText(label(+lat.toFixed(6), 'N', 'S', step), 3, y < 14 ? y + 12 : y - 3);
      }
      return tile;
    },
  });
  return new Layer({ attribution: 'No tiles: degrees of latitude and longitude' });
}
