// Checks the daemon's OpenAPI document with a standard validator, and, when
// given a file of answers, each answer against the schema its operation and
// status have in the document.
//
//   node check.mjs PACKAGES openapi.json [answers.json]
//
// PACKAGES is the folder scripts/api_checks.sh installed the pinned
// packages in (it holds node_modules).
// answers.json is a list of {"path", "method", "status", "body"} (body the
// answer's JSON value). Prints one JSON object: {"ok": bool, "paths": n,
// "checked": n, "problems": [text, ...]}; exits 0 only when ok.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const [packages, docPath, answersPath] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(packages), "package.json"));
const SwaggerParser = require("@apidevtools/swagger-parser");
const Ajv2020 = require("ajv/dist/2020").default;
const problems = [];
let paths = 0;
let checked = 0;
try {
  const text = fs.readFileSync(docPath, "utf8");
  // validate() changes what it is given: the answers are checked against a
  // dereferenced copy of its own.
  await SwaggerParser.validate(JSON.parse(text));
  const api = await SwaggerParser.dereference(JSON.parse(text));
  paths = Object.keys(api.paths).length;
  if (answersPath) {
    const ajv = new Ajv2020({ strict: false, allErrors: true });
    for (const a of JSON.parse(fs.readFileSync(answersPath, "utf8"))) {
      const op = api.paths[a.path]?.[a.method];
      if (!op) {
        problems.push(`${a.method} ${a.path}: not in the document`);
        continue;
      }
      const reply = op.responses[String(a.status)] ?? op.responses.default;
      if (!reply) {
        problems.push(`${a.method} ${a.path}: status ${a.status} is not one the document gives`);
        continue;
      }
      const schema = reply.content?.["application/json"]?.schema;
      if (!schema) {
        problems.push(`${a.method} ${a.path}: status ${a.status} has no JSON schema in the document`);
        continue;
      }
      const valid = ajv.validate(schema, a.body);
      checked++;
      if (!valid) problems.push(`${a.method} ${a.path} ${a.status}: ${ajv.errorsText(ajv.errors)}`);
    }
  }
} catch (e) {
  problems.push(String(e && e.message ? e.message : e));
}
process.stdout.write(JSON.stringify({ ok: problems.length === 0, paths, checked, problems }) + "\n");
process.exit(problems.length === 0 ? 0 : 1);
