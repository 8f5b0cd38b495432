// "/": the tiles of every service in the list.

import { h } from "./dom.js";
import { ApiError, isRecord, loadServices } from "./api.js";
import { tileGrid } from "./tiles.js";

export function homeView(root) {
  root.append(h("h1", { class: "visually-hidden", tabindex: "-1", text: "Services" }));
  const body = h("div", { class: "home", "aria-busy": "true" });
  root.append(body);

  async function load() {
    body.setAttribute("aria-busy", "true");
    body.replaceChildren(h("p", { class: "muted", text: "Loading services…" }));
    try {
      const records = (await loadServices()).filter(isRecord);
      if (records.length === 0) {
        body.replaceChildren(
          h("div", { class: "empty-state" },
            h("p", { class: "empty-title", text: "No services yet" }),
            h("p", {}, "Add a service with an image, a link and a caption and it shows up here as a tile."),
            h("a", { class: "button", href: "/update", "data-route": true, text: "Add a service" })),
        );
      } else {
        body.replaceChildren(tileGrid(records));
      }
    } catch (err) {
      const message = err instanceof ApiError ? err.message : "Something went wrong.";
      body.replaceChildren(
        h("div", { class: "notice notice-error", role: "alert" },
          h("p", { text: `The list of services could not be loaded. ${message}` }),
          h("button", { type: "button", class: "button", onclick: load, text: "Try again" })),
      );
    } finally {
      body.setAttribute("aria-busy", "false");
    }
  }
  return load();
}
