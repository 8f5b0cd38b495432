// Start-up and client-side routing. The server answers "/", "/update" and "/trx" with
// this same page, so every route can be loaded directly or reloaded.

import { h } from "./dom.js";
import { homeView } from "./home.js";
import { updateView } from "./update.js";
import { trxView } from "./trx.js";

const routes = new Map([
  ["/", { title: "Services", view: homeView }],
  ["/update", { title: "Manage services", view: updateView }],
  ["/trx", { title: "Import and export", view: trxView }],
]);

const notFound = {
  title: "Page not found",
  view(root) {
    root.append(
      h("h1", { tabindex: "-1", text: "Page not found" }),
      h("p", {}, "There is nothing at this address. ", h("a", { href: "/", "data-route": true, text: "Go to the services" }), "."),
    );
  },
};

const main = document.getElementById("main");

function render(path, { moveFocus }) {
  const route = routes.get(path) ?? notFound;
  document.title = route === routes.get("/") ? route.title : `${route.title} · Services`;
  for (const link of document.querySelectorAll("nav a[data-route]")) {
    if (new URL(link.href).pathname === path) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
  // Each visit renders into a fresh section; a view that is still loading when the user
  // moves on keeps writing into its own section, which is no longer in the page.
  const section = h("div", { class: "view" });
  main.replaceChildren(section);
  const ready = Promise.resolve(route.view(section, { navigate }));
  if (moveFocus) {
    const heading = section.querySelector("h1");
    (heading ?? main).focus({ preventScroll: false });
  }
  return ready;
}

export function navigate(path) {
  if (path !== location.pathname) history.pushState(null, "", path);
  window.scrollTo(0, 0);
  return render(path, { moveFocus: true });
}

document.addEventListener("click", (event) => {
  if (event.defaultPrevented || event.button !== 0) return;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const link = event.target.closest("a[data-route]");
  if (!link || link.target || link.hasAttribute("download")) return;
  const url = new URL(link.href);
  if (url.origin !== location.origin) return;
  event.preventDefault();
  navigate(url.pathname);
});

window.addEventListener("popstate", () => render(location.pathname, { moveFocus: true }));

render(location.pathname, { moveFocus: false });
