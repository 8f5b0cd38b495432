// "/update": add a service (multipart upload) and edit the list (reorder, change caption
// and link, remove). Every change is applied to a freshly loaded copy of the list and the
// whole list is posted back, so records and keys this page does not touch are kept as
// they are. Null entries are kept in their places and are not shown.

import { h, nextId } from "./dom.js";
import { ApiError, addService, isRecord, loadServices, saveServices } from "./api.js";
import { field, tile, tileImage } from "./tiles.js";

class StaleError extends Error {}

function sameEntry(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Finds the shown record in a fresh copy of the list: at its old place if it is still
// there, else the first equal entry. A record that changed meanwhile is not found.
function locate(list, record, index) {
  if (sameEntry(list[index], record)) return index;
  const found = list.findIndex((e) => sameEntry(e, record));
  if (found < 0) throw new StaleError();
  return found;
}

function errorText(err) {
  if (err instanceof StaleError) return "The list was changed elsewhere in the meantime. It has been reloaded; please try again.";
  if (err instanceof ApiError) return err.message;
  return "Something went wrong.";
}

function textInput(label, props) {
  const id = nextId("field");
  const input = h("input", { id, ...props });
  return { input, row: h("div", { class: "field" }, h("label", { for: id, text: label }), input) };
}

export function updateView(root) {
  let list = [];
  let busy = false;

  const status = h("p", { class: "status", role: "status", "aria-live": "polite" });
  const setStatus = (text, kind = "info") => {
    status.textContent = text;
    status.dataset.kind = kind;
  };

  // --- Adding a service ---------------------------------------------------------
  const file = textInput("Image", { type: "file", name: "img", accept: "image/*", required: true });
  const href = textInput("Link", { type: "text", inputmode: "url", name: "href", required: true, placeholder: "https://example.org/", autocomplete: "url", spellcheck: "false" });
  const text = textInput("Caption", { type: "text", name: "text", required: true, maxlength: "200" });
  const imageNote = h("p", { class: "field-note", id: nextId("note"), hidden: true });
  file.input.setAttribute("aria-describedby", imageNote.id);
  const addMessage = h("div", { class: "add-result", role: "status", "aria-live": "polite" });
  const submit = h("button", { type: "submit", class: "button button-primary", text: "Add service" });

  file.input.addEventListener("change", () => {
    const chosen = file.input.files[0];
    const owner = chosen && list.find((e) => isRecord(e) && e.img === `img/${chosen.name}`);
    imageNote.hidden = !owner;
    imageNote.textContent = owner
      ? `An image named ${chosen.name} is already used by “${field(owner, "text")}”; uploading replaces it.`
      : "";
  });

  const form = h("form", { class: "card add-form", "aria-labelledby": "add-heading" },
    h("h2", { id: "add-heading", text: "Add a service" }),
    file.row, imageNote, href.row, text.row,
    h("div", { class: "actions" }, submit),
    addMessage);

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (busy) return;
    const chosen = file.input.files[0];
    if (!chosen) return;
    const wanted = href.input.value.trim();
    setBusy(true);
    addMessage.replaceChildren(h("p", { class: "muted", text: "Uploading…" }));
    try {
      const result = await addService({ file: chosen, href: wanted, text: text.input.value.trim() });
      if (result.outcome === "exists") {
        addMessage.replaceChildren(h("p", { class: "notice notice-warn" },
          h("strong", { text: "already exists" }), ` — a service with the link ${wanted} is already in the list.`));
      } else if (result.outcome === "failed") {
        addMessage.replaceChildren(h("p", { class: "notice notice-error", text: "The server could not store the image, so the service was not added." }));
      } else {
        list = result.list;
        renderList();
        const added = [...list].reverse().find((e) => isRecord(e) && e.href === wanted);
        addMessage.replaceChildren(
          h("p", { class: "notice notice-ok", text: `Added “${added ? field(added, "text") : wanted}”.` }),
          added ? h("ul", { class: "tiles tiles-single", role: "list", "aria-label": "New service" }, tile(added)) : null,
        );
        form.reset();
        imageNote.hidden = true;
      }
    } catch (err) {
      addMessage.replaceChildren(h("p", { class: "notice notice-error", text: `The service was not added. ${errorText(err)}` }));
    } finally {
      setBusy(false);
    }
  });

  // --- Editing the list ------------------------------------------------------------
  const listBox = h("div", { class: "edit-list-box", "aria-busy": "true" },
    h("p", { class: "muted", text: "Loading services…" }));
  const editSection = h("section", { class: "card", "aria-labelledby": "edit-heading" },
    h("h2", { id: "edit-heading", text: "Services in the list" }),
    h("p", { class: "muted", text: "Changes are saved right away." }),
    status, listBox);

  function setBusy(value) {
    busy = value;
    root.querySelectorAll("button, input").forEach((el) => {
      if (value) {
        if (!el.disabled) { el.disabled = true; el.dataset.busy = "1"; }
      } else if (el.dataset.busy) {
        el.disabled = false;
        delete el.dataset.busy;
      }
    });
  }

  // Applies a change to a fresh copy of the list, saves the whole list and shows the
  // server's copy. `focusKey` names the control to focus after the list is redrawn.
  async function change(describe, apply, focusKey) {
    if (busy) return;
    setBusy(true);
    setStatus("Saving…");
    try {
      const fresh = await loadServices();
      const next = apply(fresh);
      list = await saveServices(next);
      renderList(focusKey);
      setStatus(describe, "ok");
    } catch (err) {
      if (err instanceof StaleError) {
        try { list = await loadServices(); renderList(); } catch { /* keep the old view */ }
      }
      setStatus(errorText(err), "error");
    } finally {
      setBusy(false);
    }
  }

  function move(record, index, step) {
    const caption = field(record, "text") || field(record, "href");
    change(`Moved “${caption}” ${step < 0 ? "up" : "down"}.`, (fresh) => {
      const at = locate(fresh, record, index);
      const slots = fresh.map((e, i) => (isRecord(e) ? i : -1)).filter((i) => i >= 0);
      const pos = slots.indexOf(at);
      const other = slots[pos + step];
      if (other === undefined) return fresh;
      [fresh[at], fresh[other]] = [fresh[other], fresh[at]];
      return fresh;
    }, `${step < 0 ? "up" : "down"}:${JSON.stringify(record)}`);
  }

  function remove(record, index) {
    const caption = field(record, "text") || field(record, "href");
    change(`Removed “${caption}”.`, (fresh) => {
      fresh.splice(locate(fresh, record, index), 1);
      return fresh;
    });
  }

  function edit(record, index, newText, newHref) {
    change(`Saved “${newText}”.`, (fresh) => {
      const at = locate(fresh, record, index);
      if (fresh.some((e, i) => i !== at && isRecord(e) && e.href === newHref)) {
        throw new ApiError(`Not saved: a service with the link ${newHref} already exists.`);
      }
      const updated = { ...fresh[at], text: newText, href: newHref };
      // The alternative text is derived from the caption when the server created it.
      if (typeof record.alt === "string" && record.alt === `${field(record, "text")}icon`) {
        updated.alt = `${newText}icon`;
      }
      fresh[at] = updated;
      return fresh;
    });
  }

  function editorFor(record, index, row, view) {
    const caption = textInput("Caption", { type: "text", value: field(record, "text"), required: true, maxlength: "200" });
    const link = textInput("Link", { type: "text", inputmode: "url", value: field(record, "href"), required: true, spellcheck: "false" });
    const cancel = h("button", { type: "button", class: "button", text: "Cancel" });
    const title = `Edit “${field(record, "text") || field(record, "href")}”`;
    const editor = h("form", { class: "row-editor", "aria-label": title },
      h("p", { class: "row-editor-title", text: title }),
      caption.row, link.row,
      h("div", { class: "actions" }, h("button", { type: "submit", class: "button button-primary", text: "Save" }), cancel));
    cancel.addEventListener("click", () => {
      editor.replaceWith(view);
      view.querySelector(".edit-button")?.focus();
    });
    editor.addEventListener("submit", (event) => {
      event.preventDefault();
      edit(record, index, caption.input.value.trim(), link.input.value.trim());
    });
    row.replaceChildren(editor);
    caption.input.focus();
  }

  function confirmRemove(record, index, actions) {
    const caption = field(record, "text") || field(record, "href");
    const keep = h("button", { type: "button", class: "button", text: "Keep" });
    const confirm = h("div", { class: "confirm", role: "group", "aria-label": `Remove ${caption}?` },
      h("span", { text: `Remove “${caption}”?` }),
      h("button", { type: "button", class: "button button-danger", text: "Remove", onclick: () => remove(record, index) }),
      keep);
    const saved = [...actions.childNodes];
    keep.addEventListener("click", () => {
      actions.replaceChildren(...saved);
      actions.querySelector(".remove-button")?.focus();
    });
    actions.replaceChildren(confirm);
    keep.focus();
  }

  function renderList(focusKey) {
    listBox.setAttribute("aria-busy", "false");
    const shown = list.map((e, i) => [e, i]).filter(([e]) => isRecord(e));
    if (shown.length === 0) {
      listBox.replaceChildren(h("p", { class: "empty-state", text: "The list is empty. Add the first service above." }));
      return;
    }
    const items = shown.map(([record, index], pos) => {
      const caption = field(record, "text");
      const label = caption || field(record, "href") || "Untitled";
      const key = JSON.stringify(record);
      const actions = h("div", { class: "row-actions" },
        h("button", { type: "button", class: "button icon-button", "aria-label": `Move ${label} up`, title: "Move up",
          disabled: pos === 0, "data-focus-key": `up:${key}`, onclick: () => move(record, index, -1) }, "↑"),
        h("button", { type: "button", class: "button icon-button", "aria-label": `Move ${label} down`, title: "Move down",
          disabled: pos === shown.length - 1, "data-focus-key": `down:${key}`, onclick: () => move(record, index, 1) }, "↓"),
        h("button", { type: "button", class: "button edit-button", "aria-label": `Edit ${label}` }, "Edit"),
        h("button", { type: "button", class: "button remove-button", "aria-label": `Remove ${label}` }, "Remove"));
      const view = h("div", { class: "row-view" },
        tileImage(record, "row-image"),
        h("div", { class: "row-text" },
          h("span", { class: "row-caption", text: label }),
          h("span", { class: "row-href", text: field(record, "href") })),
        actions);
      const row = h("li", { class: "edit-row", "data-index": String(index) }, view);
      actions.querySelector(".edit-button").addEventListener("click", () => editorFor(record, index, row, view));
      actions.querySelector(".remove-button").addEventListener("click", () => confirmRemove(record, index, actions));
      return row;
    });
    listBox.replaceChildren(h("ol", { class: "edit-list" }, items));
    if (focusKey) {
      const target = listBox.querySelector(`[data-focus-key="${CSS.escape(focusKey)}"]`);
      const row = target?.closest(".edit-row");
      // At the top or bottom the button just used is disabled: focus its partner.
      const usable = [target, ...(row ? row.querySelectorAll(".icon-button") : [])].find((b) => b && !b.disabled);
      usable?.focus();
    }
  }

  root.append(
    h("h1", { tabindex: "-1", text: "Manage services" }),
    h("div", { class: "columns columns-manage" }, form, editSection),
  );

  return (async () => {
    try {
      list = await loadServices();
      renderList();
    } catch (err) {
      listBox.setAttribute("aria-busy", "false");
      listBox.replaceChildren(h("p", { class: "notice notice-error", role: "alert", text: `The list could not be loaded. ${errorText(err)}` }));
    }
  })();
}
