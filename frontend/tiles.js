// Rendering of service records as tiles. Record values are shown as text; a value that
// is not a string is shown as its JSON text, a missing one as nothing.

import { h } from "./dom.js";

const LINK_PROTOCOLS = new Set(["http:", "https:", "mailto:", "ftp:", "ftps:"]);

export function field(record, name) {
  const v = record[name];
  if (v === undefined || v === null) return "";
  if (typeof v === "string") return v;
  return JSON.stringify(v);
}

// The server stores images as "img/<name>", relative to the site root; resolve against
// the root so that the image loads from every route.
export function imageUrl(img) {
  if (img === "") return null;
  try {
    return new URL(img, location.origin + "/").href;
  } catch {
    return null;
  }
}

// Only links that navigate somewhere are made clickable; anything else (javascript:,
// data:, ...) is shown as plain text.
export function linkUrl(href) {
  if (href === "") return null;
  try {
    const url = new URL(href, location.origin + "/");
    return LINK_PROTOCOLS.has(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

export function initial(text) {
  const first = Array.from(text.trim())[0];
  return first ? first.toLocaleUpperCase() : "?";
}

// The picture of a tile: the record's image, or the caption's first letter when there
// is no image or it does not load.
export function tileImage(record, className = "tile-image") {
  const text = field(record, "text");
  const fallback = () => h("span", { class: `${className} tile-fallback`, "aria-hidden": "true", text: initial(text) });
  const src = imageUrl(field(record, "img"));
  if (!src) return fallback();
  const img = h("img", {
    class: className,
    src,
    alt: field(record, "alt"),
    width: 96,
    height: 96,
    decoding: "async",
  });
  img.addEventListener("error", () => img.replaceWith(fallback()), { once: true });
  return img;
}

export function tile(record) {
  const text = field(record, "text");
  const href = field(record, "href");
  const url = linkUrl(href);
  const body = [tileImage(record), h("span", { class: "tile-caption", text: text || href || "Untitled" })];
  const inner = url
    ? h("a", { class: "tile-link", href: url, title: href }, body)
    : h("div", { class: "tile-link tile-nolink" }, body);
  return h("li", { class: "tile" }, inner);
}

export function tileGrid(records) {
  return h("ul", { class: "tiles", role: "list" }, records.map(tile));
}
