// The page calls the same API as any script, with the cookie that the token URL set.
export class ApiError extends Error {}

export async function call(method, path, body, type = 'application/json') {
  const options = { method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    options.body = typeof body === 'string' || body instanceof Blob ? body : JSON.stringify(body);
    options.headers['Content-Type'] = type;
  }
  let answer;
  try {
    answer = await fetch(path, options);
  } catch {
    throw new ApiError('serve does not answer: is it still running?');
  }
  const text = await answer.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* an answer that is no JSON keeps its status only */ }
  if (!answer.ok) throw new ApiError(json && json.error ? json.error : `serve answered ${answer.status}.`);
  return json;
}

export const phonePath = (udid, what) => `/api/phones/${encodeURIComponent(udid)}/${what}`;
