// Drives the bundled front end in headless Chromium against the real server binary,
// once over plain HTTP and once over HTTPS, where the browser must use HTTP/2.
//
// Environment:
//   TILESERVER_BIN   the server binary to start (required)
//   TEST_SOURCE_DIR  the checkout, for frontend/ and sample/ (default: two levels up)
//   CHROMIUM         the browser binary (default: chromium or chromium-browser on PATH)
//   OPENSSL          the openssl binary for the HTTPS run's certificate (default: openssl)
// playwright-core is installed with `npm ci` into the working directory when it is not
// there yet; screenshots are written to the working directory as well, one set per scheme.
//
// Each run gets a fresh server with a fresh working copy in a temporary directory: the
// front end, the sample images and services file, an empty ".env" (the server refuses to
// start without one) and, for HTTPS, a self-signed certificate for 127.0.0.1 made with
// the openssl command. Every check runs even when an earlier one failed; the last line
// printed is "N passed, N failed" for both runs together.

import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import zlib from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(process.env.TEST_SOURCE_DIR || path.join(here, "..", ".."));
const outDir = process.cwd();
const SKIP = 77;

// ---------------------------------------------------------------------------------
// Set-up helpers

function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch { /* keep looking */ }
    }
  }
  return null;
}

async function loadPlaywright() {
  const modules = path.join(outDir, "node_modules", "playwright-core");
  if (!fs.existsSync(path.join(modules, "package.json"))) {
    for (const name of ["package.json", "package-lock.json"]) {
      fs.copyFileSync(path.join(here, name), path.join(outDir, name));
    }
    console.log(`installing playwright-core into ${outDir}`);
    const npm = spawnSync("npm", ["ci", "--no-audit", "--no-fund", "--loglevel=error"], { cwd: outDir, stdio: "inherit" });
    if (npm.status !== 0) throw new Error("npm ci failed");
  }
  const require = createRequire(path.join(outDir, "package.json"));
  const mod = await import(pathToFileURL(require.resolve("playwright-core")).href);
  return mod.chromium ? mod : mod.default;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A small RGBA PNG drawn in memory, so that the upload is a real, decodable image.
function crc32(buf) {
  let c = ~0;
  for (const byte of buf) {
    c ^= byte;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function makePng(size, [r, g, b]) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) row.set([r, g, b, (x + y) % 7 === 0 ? 128 : 255], 1 + x * 4);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// ---------------------------------------------------------------------------------
// The server under test

// The schemes the whole scenario runs over, and the protocol the browser must then use.
const RUNS = [
  { scheme: "http", protocol: "http/1.1" },
  { scheme: "https", protocol: "h2" },
];

// Requests from the test itself (not the browser), over HTTP/1.1. Over HTTPS the
// generated certificate is the only one trusted, so its name for 127.0.0.1 is checked.
function request(url, { method = "GET", body, ca } = {}) {
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const client = target.protocol === "https:" ? https : http;
    const req = client.request(target, { method, ca, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("error", reject);
      res.on("end", () => resolve({
        status: res.statusCode,
        ok: res.statusCode >= 200 && res.statusCode < 300,
        headers: res.headers,
        text: Buffer.concat(chunks).toString("utf8"),
      }));
    });
    req.on("error", reject);
    req.setTimeout(10000, () => req.destroy(new Error(`${method} ${url}: no answer within 10 s`)));
    if (body !== undefined) req.setHeader("Content-Length", Buffer.byteLength(body));
    req.end(body);
  });
}

function makeCertificate(dir) {
  const openssl = process.env.OPENSSL || "openssl";
  const certFile = path.join(dir, "cert.pem");
  const keyFile = path.join(dir, "key.pem");
  const res = spawnSync(openssl, [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
    "-keyout", keyFile, "-out", certFile,
  ], { encoding: "utf8" });
  if (res.error) throw new Error(`${openssl} could not be run: ${res.error.message}`);
  if (res.status !== 0) throw new Error(`${openssl} req failed (status ${res.status}):\n${res.stderr}`);
  return { certFile, keyFile, ca: fs.readFileSync(certFile) };
}

// Whatever way this script ends (normally, by an exception or by a signal), every server
// still running is killed and every working copy removed.
const cleanUps = new Set();
process.on("exit", () => { for (const fn of [...cleanUps]) fn(); });
for (const [signal, number] of [["SIGINT", 2], ["SIGTERM", 15], ["SIGHUP", 1]]) {
  process.on(signal, () => process.exit(128 + number));
}

async function startServer(scheme) {
  const bin = process.env.TILESERVER_BIN;
  if (!bin) throw new Error("TILESERVER_BIN is not set");
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `tileserver-browser-${scheme}-`));
  let child = null;
  let exited = null;
  const cleanUp = () => {
    cleanUps.delete(cleanUp);
    if (child && !exited) child.kill("SIGKILL");
    fs.rmSync(work, { recursive: true, force: true });
  };
  cleanUps.add(cleanUp);
  try {
    const www = path.join(work, "www");
    fs.cpSync(path.join(sourceDir, "frontend"), www, { recursive: true });
    fs.cpSync(path.join(sourceDir, "sample", "img"), path.join(www, "img"), { recursive: true });
    const servicesFile = path.join(work, "services.json");
    fs.copyFileSync(path.join(sourceDir, "sample", "services.json"), servicesFile);
    fs.writeFileSync(path.join(work, ".env"), "");

    const port = await freePort();
    const env = {
      ...process.env,
      ROOT_DIRECTORY: www,
      SERVER_ADDRESS: "127.0.0.1",
      SERVER_PORT: String(port),
      SERVICES_FILE: servicesFile,
      IMG_UPLOAD_PATH: path.join(www, "img"),
      ENABLE_TLS: "",
      CERT_FILE: "",
      KEY_FILE: "",
    };
    let ca;
    if (scheme === "https") {
      const tlsDir = path.join(work, "tls");
      fs.mkdirSync(tlsDir);
      const cert = makeCertificate(tlsDir);
      Object.assign(env, { ENABLE_TLS: "true", CERT_FILE: cert.certFile, KEY_FILE: cert.keyFile });
      ca = cert.ca;
    }
    child = spawn(path.resolve(bin), [], { cwd: work, env, stdio: ["ignore", "pipe", "pipe"] });
    let log = "";
    child.stdout.on("data", (d) => { log += d; });
    child.stderr.on("data", (d) => { log += d; });
    child.on("exit", (code, signal) => { exited = { code, signal }; });
    child.on("error", (err) => { exited = { error: err.message }; });

    const base = `${scheme}://127.0.0.1:${port}`;
    const deadline = Date.now() + 15000;
    for (;;) {
      if (exited) throw new Error(`the server exited early (${JSON.stringify(exited)}):\n${log}`);
      let lastError;
      try {
        if ((await request(`${base}/`, { ca })).ok) break;
      } catch (err) { lastError = err; /* not listening yet */ }
      if (Date.now() > deadline) throw new Error(`the server did not answer on ${base} within 15 s (${lastError}):\n${log}`);
      await sleep(100);
    }
    return {
      base,
      www,
      servicesFile,
      request: (url, options = {}) => request(url, { ...options, ca }),
      log: () => log,
      stop: cleanUp,
    };
  } catch (err) {
    cleanUp();
    throw err;
  }
}

// ---------------------------------------------------------------------------------
// Checks

let passed = 0;
let failed = 0;

async function checkNamed(name, fn) {
  try {
    await fn();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (err) {
    failed += 1;
    console.log(`not ok - ${name}`);
    console.log(`  ${String(err && err.stack ? err.stack : err).split("\n").join("\n  ")}`);
  }
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

async function tileCaptions(page) {
  return page.locator(".tiles .tile-caption").allTextContents();
}

// Waits until every <img> matched has finished loading and returns their natural widths.
async function imageWidths(page, selector) {
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].every((i) => i.complete), selector);
  return page.$$eval(selector, (imgs) => imgs.map((i) => i.naturalWidth));
}

// The protocol the browser used for the current document and for each resource it has
// fetched since, as [path, protocol] pairs (Navigation and Resource Timing).
async function protocolsUsed(page) {
  return page.evaluate(() => [...performance.getEntriesByType("navigation"), ...performance.getEntriesByType("resource")]
    .map((e) => [new URL(e.name).pathname, e.nextHopProtocol]));
}

// Every entry went over `protocol`, and each of the paths in `required` is among them.
function assertProtocols(entries, protocol, required) {
  const wrong = entries.filter(([, p]) => p !== protocol);
  assert(wrong.length === 0, `expected every request over ${protocol}, got ${JSON.stringify(wrong)}`);
  const seen = new Set(entries.map(([p]) => p));
  const missing = required.filter((p) => !seen.has(p));
  assert(missing.length === 0, `no timing entry for ${missing.join(", ")} among ${JSON.stringify([...seen])}`);
}

async function runScenario(chromium, chromiumPath, { scheme, protocol }) {
  const check = (name, fn) => checkNamed(`[${scheme}] ${name}`, fn);
  const failedAtStart = failed;
  const server = await startServer(scheme);
  const { base } = server;
  const origin = new URL(base).origin;
  const sample = JSON.parse(fs.readFileSync(path.join(sourceDir, "sample", "services.json"), "utf8"));
  const readList = () => JSON.parse(fs.readFileSync(server.servicesFile, "utf8"));
  const postList = async (text) => {
    const res = await server.request(`${base}/api/services`, { method: "POST", body: text });
    assert(res.ok, `POST /api/services answered ${res.status}`);
  };

  let browser;
  try {
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
    });
    const consoleErrors = [];
    const foreignRequests = [];
    const contextOptions = { viewport: { width: 1280, height: 800 }, ignoreHTTPSErrors: scheme === "https" };
    const context = await browser.newContext({ ...contextOptions, acceptDownloads: true });
    context.on("request", (req) => {
      const url = new URL(req.url());
      if (url.protocol !== "data:" && url.protocol !== "blob:" && url.origin !== origin) foreignRequests.push(req.url());
    });
    context.setDefaultTimeout(10000);
    const page = await context.newPage();
    page.on("console", (msg) => { if (msg.type() === "error") consoleErrors.push(`${page.url()}: ${msg.text()}`); });
    page.on("pageerror", (err) => consoleErrors.push(`${page.url()}: ${err.message}`));

    const uploadName = `uploaded-${process.pid}.png`;
    const added = { href: "https://added.example.net/", text: "Added service" };

    await check("'/' shows the sample tiles with their images, links and alt texts", async () => {
      await page.goto(`${base}/`);
      await page.locator(".tiles .tile").first().waitFor();
      assertEqual(await tileCaptions(page), sample.map((s) => s.text), "captions");
      assertEqual(await page.$$eval(".tiles a.tile-link", (as) => as.map((a) => a.getAttribute("href"))), sample.map((s) => s.href), "links");
      assertEqual(await page.$$eval(".tiles img", (imgs) => imgs.map((i) => i.alt)), sample.map((s) => s.alt), "alt texts");
      const widths = await imageWidths(page, ".tiles img");
      assert(widths.length === sample.length && widths.every((w) => w > 0), `images did not load: ${widths}`);
      await page.screenshot({ path: path.join(outDir, `home-${scheme}.png`), fullPage: true });
      await page.setViewportSize({ width: 390, height: 844 });
      await page.screenshot({ path: path.join(outDir, `home-${scheme}-phone.png`), fullPage: true });
      await page.setViewportSize({ width: 1280, height: 800 });
    });

    await check(`the document, its files, the images and the list were fetched over ${protocol}`, async () => {
      // In a context of its own nothing is cached yet, so every entry came over the network.
      const fresh = await browser.newContext(contextOptions);
      try {
        const freshPage = await fresh.newPage();
        const response = await freshPage.goto(`${base}/`);
        await freshPage.locator(".tiles .tile").first().waitFor();
        await imageWidths(freshPage, ".tiles img");
        assertProtocols(await protocolsUsed(freshPage), protocol, ["/", "/app.js", "/style.css", "/api/services", new URL(sample[0].img, `${base}/`).pathname]);
        if (scheme === "https") {
          const security = await response.securityDetails();
          assert(security && security.subjectName === "localhost" && /^TLS 1\.[23]$/.test(security.protocol), `certificate and TLS version seen by the browser: ${JSON.stringify(security)}`);
        }
      } finally {
        await fresh.close();
      }
    });

    await check("navigation between the routes uses the history API without reloading", async () => {
      await page.goto(`${base}/`);
      await page.evaluate(() => { window.__samePage = true; });
      await page.getByRole("link", { name: "Manage" }).click();
      await page.getByRole("heading", { level: 1, name: "Manage services" }).waitFor();
      assertEqual(new URL(page.url()).pathname, "/update", "path after clicking Manage");
      await page.getByRole("link", { name: "Import / export" }).click();
      await page.getByRole("heading", { level: 1, name: "Import and export" }).waitFor();
      await page.goBack();
      await page.getByRole("heading", { level: 1, name: "Manage services" }).waitFor();
      await page.goBack();
      await page.locator(".tiles .tile").first().waitFor();
      assert(await page.evaluate(() => window.__samePage === true), "the page was reloaded during navigation");
      assertEqual(await page.locator('nav a[aria-current="page"]').textContent(), "Tiles", "current nav link");
    });

    await check("adding a service uploads the PNG and shows its tile with the image", async () => {
      await page.goto(`${base}/update`);
      await page.getByLabel("Image").setInputFiles({ name: uploadName, mimeType: "image/png", buffer: makePng(48, [200, 60, 120]) });
      await page.getByLabel("Link").fill(added.href);
      await page.getByLabel("Caption").fill(added.text);
      await page.getByRole("button", { name: "Add service" }).click();
      const newTile = page.locator(".add-result .tile");
      await newTile.waitFor();
      assertEqual(await newTile.locator(".tile-caption").textContent(), added.text, "new tile caption");
      const widths = await imageWidths(page, ".add-result .tile img");
      assert(widths.length === 1 && widths[0] === 48, `new tile image naturalWidth: ${widths}`);
      assert(fs.existsSync(path.join(server.www, "img", uploadName)), "the image was not stored in the upload directory");
      const last = readList().at(-1);
      assertEqual([last.href, last.text, last.img, last.alt], [added.href, added.text, `img/${uploadName}`, `${added.text}icon`], "new record");
      assert(await page.locator(".edit-list").getByText(added.text).isVisible(), "the new service is not in the list");
      // The upload and the new image came over the network; the page's files may be cached.
      const fresh = (await protocolsUsed(page)).filter(([p]) => p === "/api/services/add" || p === `/img/${uploadName}`);
      assertProtocols(fresh, protocol, ["/api/services/add", `/img/${uploadName}`]);
    });

    await check("adding a link that is listed already shows 'already exists' and changes nothing", async () => {
      const before = fs.readFileSync(server.servicesFile, "utf8");
      await page.getByLabel("Image").setInputFiles({ name: `again-${process.pid}.png`, mimeType: "image/png", buffer: makePng(8, [0, 0, 0]) });
      await page.getByLabel("Link").fill(added.href);
      await page.getByLabel("Caption").fill("Duplicate");
      await page.getByRole("button", { name: "Add service" }).click();
      await page.locator(".add-result").getByText("already exists").waitFor();
      assertEqual(fs.readFileSync(server.servicesFile, "utf8"), before, "services file after a duplicate");
    });

    await check("an upload the server cannot store is reported and adds nothing", async () => {
      const imgDir = path.join(server.www, "img");
      const before = fs.readFileSync(server.servicesFile, "utf8");
      fs.renameSync(imgDir, `${imgDir}-away`);
      try {
        await page.getByLabel("Image").setInputFiles({ name: "lost.png", mimeType: "image/png", buffer: makePng(8, [1, 2, 3]) });
        await page.getByLabel("Link").fill("https://lost.example.net/");
        await page.getByLabel("Caption").fill("Lost");
        await page.getByRole("button", { name: "Add service" }).click();
        await page.locator(".add-result").getByText("could not store the image").waitFor();
      } finally {
        fs.renameSync(`${imgDir}-away`, imgDir);
      }
      assertEqual(fs.readFileSync(server.servicesFile, "utf8"), before, "services file after a failed upload");
      assert(!(await page.locator(".edit-list").getByText("Lost").count()), "the failed service is listed");
    });

    await check("reloading /update serves the page and lists the added service", async () => {
      await page.reload();
      await page.getByRole("heading", { level: 1, name: "Manage services" }).waitFor();
      await page.locator(".edit-list").getByText(added.text).waitFor();
      const res = await server.request(`${base}/update`);
      assert(res.ok && res.headers["content-type"] === "text/html; charset=utf-8" && res.text.includes('id="main"'), "GET /update did not give the start page");
    });

    await check("export on /trx downloads the list and importing it back replaces the list", async () => {
      await page.goto(`${base}/trx`);
      const [download] = await Promise.all([
        page.waitForEvent("download"),
        page.getByRole("button", { name: "Download services.json" }).click(),
      ]);
      assertEqual(download.suggestedFilename(), "services.json", "download name");
      const exported = fs.readFileSync(await download.path(), "utf8");
      assertEqual(exported, fs.readFileSync(server.servicesFile, "utf8"), "exported bytes");
      const count = JSON.parse(exported).length;

      await postList(JSON.stringify([sample[0]]));
      const chooser = page.getByLabel("List file (JSON)");
      // Files that are not a list are refused before anything is asked.
      for (const [body, message] of [["{not json", "is not a JSON file"], ['{"a":1}', "cannot be imported"], ["[1]", "cannot be imported"]]) {
        await chooser.setInputFiles({ name: "bad.json", mimeType: "application/json", buffer: Buffer.from(body) });
        await page.locator(".import-status").getByText(message).waitFor();
        assert(!(await page.getByRole("button", { name: "Replace the list" }).count()), `no confirmation expected for ${body}`);
      }
      // Cancelling keeps the list; confirming stores the file as it is.
      await chooser.setInputFiles({ name: "services.json", mimeType: "application/json", buffer: Buffer.from(exported) });
      await page.getByText(`Replace the current list (1 service) with the ${count} services in services.json?`).waitFor();
      await page.getByRole("button", { name: "Cancel" }).click();
      await page.getByText("Import cancelled").waitFor();
      assertEqual(readList().length, 1, "list length after cancelling");
      await chooser.setInputFiles({ name: "services.json", mimeType: "application/json", buffer: Buffer.from(exported) });
      await page.getByRole("button", { name: "Replace the list" }).click();
      await page.getByText(`The list was replaced: ${count} services.`).waitFor();
      assertEqual(fs.readFileSync(server.servicesFile, "utf8"), exported, "services file after the import");
      await page.goto(`${base}/`);
      await page.locator(".tiles .tile").first().waitFor();
      assertEqual((await tileCaptions(page)).length, count, "tiles after the import");
    });

    // A list with an empty entry, a record with keys of its own and a record whose image
    // is missing: editing others must keep them exactly.
    const extra = { alt: "Wikiicon", href: "https://wiki.example.org/", img: "img/missing-image.png", key: "k-wiki", nested: { n: [1, 2.5, true, null] }, text: "Wiki", zzz: 7 };
    const fixture = [sample[0], null, sample[1], extra, sample[2]];

    await check("a broken image falls back to the caption's first letter", async () => {
      await postList(JSON.stringify(fixture));
      await page.goto(`${base}/`);
      await page.locator(".tiles .tile").first().waitFor();
      assertEqual(await tileCaptions(page), [sample[0].text, sample[1].text, "Wiki", sample[2].text], "captions with a null entry");
      await page.locator(".tile", { hasText: "Wiki" }).locator(".tile-fallback").waitFor();
      assertEqual(await page.locator(".tile", { hasText: "Wiki" }).locator(".tile-fallback").textContent(), "W", "fallback letter");
    });

    await check("reordering persists after a reload and keeps null entries and unknown keys", async () => {
      await page.goto(`${base}/update`);
      await page.getByRole("button", { name: `Move ${sample[1].text} up` }).click();
      await page.getByText(`Moved “${sample[1].text}” up.`).waitFor();
      const expected = [sample[1], null, sample[0], extra, sample[2]];
      assertEqual(readList(), expected, "services file after moving up");
      await page.reload();
      await page.locator(".edit-list .row-caption").first().waitFor();
      assertEqual(await page.locator(".edit-list .row-caption").allTextContents(), [sample[1].text, sample[0].text, "Wiki", sample[2].text], "rows after a reload");
      await page.goto(`${base}/`);
      await page.locator(".tiles .tile").first().waitFor();
      assertEqual((await tileCaptions(page)).slice(0, 2), [sample[1].text, sample[0].text], "tiles after a reload");
    });

    await check("editing caption and link and removing a record keep the other records whole", async () => {
      await page.goto(`${base}/update`);
      await page.getByRole("button", { name: "Edit Wiki" }).click();
      const editor = page.locator(".row-editor");
      await editor.getByLabel("Caption").fill("Knowledge");
      await editor.getByLabel("Link").fill("https://kb.example.org/");
      await editor.getByRole("button", { name: "Save" }).click();
      await page.getByText("Saved “Knowledge”.").waitFor();
      const edited = { ...extra, alt: "Knowledgeicon", href: "https://kb.example.org/", text: "Knowledge" };
      assertEqual(readList(), [sample[1], null, sample[0], edited, sample[2]], "services file after editing");

      await page.getByRole("button", { name: `Remove ${sample[0].text}` }).click();
      await page.getByRole("group", { name: `Remove ${sample[0].text}?` }).getByRole("button", { name: "Remove" }).click();
      await page.getByText(`Removed “${sample[0].text}”.`).waitFor();
      assertEqual(readList(), [sample[1], null, edited, sample[2]], "services file after removing");
    });

    await check("every route, and a path that names nothing, works at phone width without sideways scrolling", async () => {
      await page.setViewportSize({ width: 360, height: 740 });
      try {
        for (const [route, heading] of [["/", "Services"], ["/update", "Manage services"], ["/trx", "Import and export"], ["/no/such/page", "Page not found"]]) {
          await page.goto(`${base}${route}`);
          await page.getByRole("heading", { level: 1, name: heading }).waitFor({ state: "attached" });
          await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
          const [scroll, width] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
          assert(scroll <= width, `${route}: the page is ${scroll}px wide in a ${width}px window`);
        }
      } finally {
        await page.setViewportSize({ width: 1280, height: 800 });
      }
    });

    await check("controls are labelled and reachable by keyboard", async () => {
      for (const route of ["/update", "/trx"]) {
        await page.goto(`${base}${route}`);
        await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
        const unnamed = await page.evaluate(() => [
          ...[...document.querySelectorAll("input")].filter((i) => i.labels.length === 0).map((i) => `input ${i.name || i.type}`),
          ...[...document.querySelectorAll("button")].filter((b) => !(b.getAttribute("aria-label") || b.textContent.trim())).map((b) => b.outerHTML),
          ...[...document.querySelectorAll("img")].filter((i) => !i.hasAttribute("alt")).map((i) => i.src),
        ]);
        assertEqual(unnamed, [], `${route}: controls without a name`);
      }
      await page.goto(`${base}/`);
      await page.keyboard.press("Tab");
      assertEqual(await page.evaluate(() => document.activeElement.textContent.trim()), "Skip to content", "first Tab stop");
      await page.getByRole("link", { name: "Manage" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { level: 1, name: "Manage services" }).waitFor();
      assertEqual(await page.evaluate(() => document.activeElement.tagName + " " + document.activeElement.textContent), "H1 Manage services", "focus after navigating");
    });

    await check("an empty or null list shows the empty state", async () => {
      for (const body of ["[]", "null", ""]) {
        await postList(body);
        await page.goto(`${base}/`);
        await page.getByText("No services yet").waitFor();
        assertEqual(await page.locator(".tiles .tile").count(), 0, `tiles for ${JSON.stringify(body)}`);
      }
    });

    await check("no console errors and no request to another origin", async () => {
      assert(consoleErrors.length === 0, `console errors:\n${consoleErrors.join("\n")}`);
      assert(foreignRequests.length === 0, `requests to other origins:\n${foreignRequests.join("\n")}`);
    });
  } finally {
    if (browser) await browser.close();
    if (failed > failedAtStart) console.log(`[${scheme}] server output:\n${server.log().slice(-4000)}`);
    server.stop();
  }
}

async function main() {
  const chromiumPath = process.env.CHROMIUM || findOnPath(["chromium", "chromium-browser"]);
  if (!chromiumPath) {
    console.log("chromium was not found (install it with scripts/setup.sh --test); skipping");
    console.log("0 passed, 0 failed");
    return SKIP;
  }
  const { chromium } = await loadPlaywright();
  for (const run of RUNS) {
    // A run that cannot be set up counts as one failure; the other run still goes ahead.
    try {
      await runScenario(chromium, chromiumPath, run);
    } catch (err) {
      failed += 1;
      console.log(`not ok - [${run.scheme}] set-up: ${err && err.stack ? err.stack : err}`);
    }
  }
  return failed === 0 ? 0 : 1;
}

let code;
try {
  code = await main();
} catch (err) {
  failed += 1;
  console.log(`not ok - set-up: ${err && err.stack ? err.stack : err}`);
  code = 1;
}
if (code !== SKIP) console.log(`${passed} passed, ${failed} failed`);
process.exit(code);
