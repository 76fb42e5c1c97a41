// Compiles the configuration's JSON Schema documents with the standard
// validator in strict mode, then checks each case's value against the
// document it names.
//
//   node schema_check.mjs PACKAGES cases.json
//
// cases.json is {"documents": {name: document, ...}, "cases": [{"label",
// "document", "value"}, ...]}. Prints one JSON object: {"ok": bool,
// "problems": [text, ...], "notes": [text, ...], "results": [{"label", "valid", "errors":
// [{"path", "message"}, ...]}, ...]}; exits 0 when every document compiled.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const [packages, casesPath] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(packages), "package.json"));
const Ajv2020 = require("ajv/dist/2020").default;
const problems = [];
const results = [];
const notes = [];
try {
  const input = JSON.parse(fs.readFileSync(casesPath, "utf8"));
  // Strict in every respect; "double" is the documents' one format word, a
  // note for editors that the validator does not check. The strict type and
  // required rules log rather than refuse: the combined document's "if"
  // holds bare "required" conditions on purpose (a value that is not a
  // mapping satisfies them), and what they say is handed back as notes.
  const logger = { log() {}, warn: (...a) => notes.push(a.join(" ")), error: (...a) => problems.push(a.join(" ")) };
  const ajv = new Ajv2020({ strict: true, strictTypes: "log", strictRequired: "log", allErrors: true, allowUnionTypes: true, logger });
  ajv.addFormat("double", true);
  const validators = {};
  for (const [name, doc] of Object.entries(input.documents)) {
    try {
      validators[name] = ajv.compile(doc);
    } catch (e) {
      problems.push(`${name}: ${e && e.message ? e.message : e}`);
    }
  }
  for (const c of input.cases) {
    const validate = validators[c.document];
    if (!validate) {
      problems.push(`${c.label}: no document ${c.document}`);
      continue;
    }
    const valid = validate(c.value);
    const errors = (validate.errors ?? []).map((e) => ({ path: e.instancePath, message: e.message }));
    results.push({ label: c.label, valid, errors });
  }
} catch (e) {
  problems.push(String(e && e.message ? e.message : e));
}
process.stdout.write(JSON.stringify({ ok: problems.length === 0, problems, notes, results }) + "\n");
process.exit(problems.length === 0 ? 0 : 1);
