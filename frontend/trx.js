// "/trx": export the list as a JSON file and import a list that replaces it.

import { h, nextId } from "./dom.js";
import { ApiError, fetchServicesText, isRecord, listProblem, loadServices, parseServices, replaceServicesText } from "./api.js";

function count(list) {
  const n = list.filter(isRecord).length;
  return n === 1 ? "1 service" : `${n} services`;
}

function errorText(err) {
  return err instanceof ApiError ? err.message : "Something went wrong.";
}

export function trxView(root) {
  // --- Export ----------------------------------------------------------------------
  const exportStatus = h("p", { class: "status", role: "status", "aria-live": "polite" });
  const exportButton = h("button", { type: "button", class: "button button-primary", text: "Download services.json" });
  exportButton.addEventListener("click", async () => {
    exportButton.disabled = true;
    exportStatus.textContent = "Preparing the file…";
    try {
      // The file is exported exactly as the server keeps it.
      let text = await fetchServicesText();
      if (text.trim() === "") text = "[]";
      const list = parseServices(text);
      const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
      const link = h("a", { href: url, download: "services.json", hidden: true });
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      exportStatus.textContent = `Downloaded services.json with ${count(list)}.`;
    } catch (err) {
      exportStatus.textContent = `The list could not be exported. ${errorText(err)}`;
    } finally {
      exportButton.disabled = false;
    }
  });

  // --- Import ----------------------------------------------------------------------
  const inputId = nextId("import");
  const fileInput = h("input", { id: inputId, type: "file", accept: ".json,application/json" });
  const importStatus = h("div", { class: "import-status", role: "status", "aria-live": "polite" });

  function showMessage(text, kind) {
    importStatus.replaceChildren(h("p", { class: `notice notice-${kind}`, text }));
  }

  fileInput.addEventListener("change", async () => {
    const chosen = fileInput.files[0];
    if (!chosen) { importStatus.replaceChildren(); return; }
    let text;
    let value;
    try {
      text = await chosen.text();
      value = JSON.parse(text);
    } catch {
      showMessage(`${chosen.name} is not a JSON file.`, "error");
      return;
    }
    const problem = listProblem(value);
    if (problem) {
      showMessage(`${chosen.name} cannot be imported. ${problem}`, "error");
      return;
    }
    const incoming = value ?? [];
    let current = null;
    try {
      current = await loadServices();
    } catch { /* the current list is unreadable: replacing it is all the more useful */ }

    const replace = h("button", { type: "button", class: "button button-danger", text: "Replace the list" });
    const cancel = h("button", { type: "button", class: "button", text: "Cancel" });
    const question = current
      ? `Replace the current list (${count(current)}) with the ${count(incoming)} in ${chosen.name}?`
      : `Replace the current list with the ${count(incoming)} in ${chosen.name}?`;
    const box = h("div", { class: "confirm-box", role: "group", "aria-label": "Confirm import" },
      h("p", { text: question }),
      h("p", { class: "muted", text: "The current list is overwritten; export it first if you want to keep it." }),
      h("div", { class: "actions" }, replace, cancel));
    importStatus.replaceChildren(box);
    replace.focus();

    cancel.addEventListener("click", () => {
      fileInput.value = "";
      showMessage("Import cancelled; the list is unchanged.", "info");
      fileInput.focus();
    });
    replace.addEventListener("click", async () => {
      replace.disabled = true;
      cancel.disabled = true;
      try {
        // The file's own text is stored, so numbers and strings stay exactly as written.
        const saved = await replaceServicesText(text);
        fileInput.value = "";
        showMessage(`The list was replaced: ${count(saved)}.`, "ok");
      } catch (err) {
        showMessage(`The list was not replaced. ${errorText(err)}`, "error");
      }
    });
  });

  root.append(
    h("h1", { tabindex: "-1", text: "Import and export" }),
    h("div", { class: "columns" },
      h("section", { class: "card", "aria-labelledby": "export-heading" },
        h("h2", { id: "export-heading", text: "Export" }),
        h("p", { text: "Download the whole list of services as a JSON file." }),
        h("div", { class: "actions" }, exportButton),
        exportStatus),
      h("section", { class: "card", "aria-labelledby": "import-heading" },
        h("h2", { id: "import-heading", text: "Import" }),
        h("p", { text: "Choose a JSON file exported earlier. You are asked before the current list is replaced." }),
        h("div", { class: "field" }, h("label", { for: inputId, text: "List file (JSON)" }), fileInput),
        importStatus)),
  );
}
