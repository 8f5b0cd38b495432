// Talks to the server's services API. The list is kept exactly as the server returns
// it: entries may be records (objects with any keys) or null, and nothing is dropped
// or rewritten unless the caller changes it.

const SERVICES = "/api/services";
const ADD_SERVICE = "/api/services/add";

export class ApiError extends Error {}

async function request(url, init) {
  let res;
  try {
    res = await fetch(url, { cache: "no-store", ...init });
  } catch {
    throw new ApiError("The server did not answer.");
  }
  let text;
  try {
    text = await res.text();
  } catch {
    throw new ApiError("The server closed the connection before it finished answering.");
  }
  if (!res.ok) {
    throw new ApiError(`The server answered with status ${res.status}.`);
  }
  return text;
}

export function isRecord(entry) {
  return entry !== null && typeof entry === "object" && !Array.isArray(entry);
}

// Turns the services file's text into a list. An empty file or null is an empty list.
export function parseServices(text) {
  if (text.trim() === "") return [];
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new ApiError("The list of services is not valid JSON.");
  }
  if (value === null) return [];
  if (!Array.isArray(value)) throw new ApiError("The list of services is not a JSON array.");
  return value;
}

// The stricter form that the add endpoint can read back: an array (or null) whose
// entries are objects or null. Returns a message for the first problem, or null.
export function listProblem(value) {
  if (value === null) return null;
  if (!Array.isArray(value)) return "The file does not hold a JSON array.";
  const bad = value.findIndex((e) => e !== null && !isRecord(e));
  if (bad >= 0) return `Entry ${bad + 1} is neither an object nor null.`;
  return null;
}

export async function fetchServicesText() {
  return request(SERVICES, { method: "GET" });
}

export async function loadServices() {
  return parseServices(await fetchServicesText());
}

// Replaces the whole list on the server with the given text and returns the list the
// server echoed back.
export async function replaceServicesText(text) {
  const echoed = await request(SERVICES, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: text,
  });
  return parseServices(echoed);
}

export async function saveServices(list) {
  return replaceServicesText(JSON.stringify(list));
}

// Uploads one service. Resolves to {outcome: "added", list}, {outcome: "exists"} or
// {outcome: "failed"} (the server stored nothing and answered with an empty body).
export async function addService({ file, href, text }) {
  const form = new FormData();
  form.append("img", file, file.name);
  form.append("href", href);
  form.append("text", text);
  const body = await request(ADD_SERVICE, { method: "POST", body: form });
  if (body === "") return { outcome: "failed" };
  let value;
  try {
    value = JSON.parse(body);
  } catch {
    throw new ApiError("The server's answer could not be read.");
  }
  if (isRecord(value) && value.status === "already exists") return { outcome: "exists" };
  if (value === null || Array.isArray(value)) return { outcome: "added", list: value ?? [] };
  throw new ApiError("The server's answer could not be read.");
}
