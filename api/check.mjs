// The control API's OpenAPI document as a checker: it loads openapi.yaml, checks it with a
// maintained OpenAPI validator and compiles every schema in it, and then judges what the
// service answered (status, Content-Type, body, key order) and what its event stream sent,
// against the document. Every problem is returned as a text; nothing here throws for a
// non-conforming answer.
//
// The conventions that the document states in its info.description (x-key-order,
// x-content-type-header, x-empty-answer, x-unmatched-route, x-server-answers, x-websocket) are
// read here.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

import { Validator } from '@seriousme/openapi-schema-validator';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import YAML from 'yaml';

export { WebSocket, WebSocketServer } from 'ws';

export const kDocumentPath = path.join(path.dirname(fileURLToPath(import.meta.url)), 'openapi.yaml');

const kMethods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
const kDocUri = 'urn:vpnombrix:control-api';
const kSchemaRef = '#/components/schemas/';

// ---------------------------------------------------------------------------------------------
// JSON with the order of every object's keys kept.

// Parses JSON text like JSON.parse, and also returns the keys of every object in the order the
// text has them (JavaScript objects put integer-like keys first). Throws SyntaxError.
export function parseOrdered(text) {
  const keysOf = new WeakMap();
  let at = 0;
  const fail = (what) => {
    throw new SyntaxError(`${what} at offset ${at}`);
  };
  const space = () => {
    while (at < text.length && ' \t\n\r'.includes(text[at])) at++;
  };
  const literal = (word, value) => {
    if (text.startsWith(word, at)) {
      at += word.length;
      return value;
    }
    return fail('unexpected text');
  };
  const string = () => {
    const start = at;
    at++;
    while (at < text.length && text[at] !== '"') at += text[at] === '\\' ? 2 : 1;
    if (at >= text.length) fail('unterminated string');
    at++;
    return JSON.parse(text.slice(start, at));
  };
  const number = () => {
    const match = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(at));
    if (!match) fail('unexpected character');
    at += match[0].length;
    return Number(match[0]);
  };
  const value = () => {
    space();
    const c = text[at];
    if (c === '{') {
      at++;
      const object = {};
      const keys = [];
      space();
      if (text[at] === '}') {
        at++;
      } else {
        for (;;) {
          space();
          if (text[at] !== '"') fail('expected a key');
          const key = string();
          space();
          if (text[at] !== ':') fail('expected ":"');
          at++;
          if (Object.prototype.hasOwnProperty.call(object, key)) fail(`duplicate key "${key}"`);
          object[key] = value();
          keys.push(key);
          space();
          if (text[at] === ',') {
            at++;
            continue;
          }
          if (text[at] === '}') {
            at++;
            break;
          }
          fail('expected "," or "}"');
        }
      }
      keysOf.set(object, keys);
      return object;
    }
    if (c === '[') {
      at++;
      const list = [];
      space();
      if (text[at] === ']') {
        at++;
        return list;
      }
      for (;;) {
        list.push(value());
        space();
        if (text[at] === ',') {
          at++;
          continue;
        }
        if (text[at] === ']') {
          at++;
          return list;
        }
        fail('expected "," or "]"');
      }
    }
    if (c === '"') return string();
    if (c === 't') return literal('true', true);
    if (c === 'f') return literal('false', false);
    if (c === 'n') return literal('null', null);
    return number();
  };
  const result = value();
  space();
  if (at !== text.length) fail('text after the value');
  return { value: result, keysOf };
}

// ---------------------------------------------------------------------------------------------
// The document.

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// Resolves a local reference ("#/components/responses/Busy") in the document.
function resolvePointer(doc, ref) {
  if (!ref.startsWith('#/')) throw new Error(`not a local reference: ${ref}`);
  let node = doc;
  for (const raw of ref.slice(2).split('/')) {
    const segment = raw.replace(/~1/g, '/').replace(/~0/g, '~');
    if (!isObject(node) || !(segment in node)) throw new Error(`unresolved reference: ${ref}`);
    node = node[segment];
  }
  return node;
}

function deref(doc, node) {
  const seen = new Set();
  while (isObject(node) && typeof node.$ref === 'string') {
    if (seen.has(node.$ref)) throw new Error(`reference loop: ${node.$ref}`);
    seen.add(node.$ref);
    node = resolvePointer(doc, node.$ref);
  }
  return node;
}

// A deep copy whose schema references point into the Ajv registry of the components.
function rewriteRefs(node) {
  if (Array.isArray(node)) return node.map(rewriteRefs);
  if (!isObject(node)) return node;
  const out = {};
  for (const [k, v] of Object.entries(node)) {
    out[k] =
      k === '$ref' && typeof v === 'string' && v.startsWith(kSchemaRef)
        ? `${kDocUri}#/$defs/${v.slice(kSchemaRef.length)}`
        : rewriteRefs(v);
  }
  return out;
}

// Every operation of the document: {method (upper case), path, op}.
export function operationsOf(doc) {
  const out = [];
  for (const [p, item] of Object.entries(doc.paths ?? {})) {
    for (const m of kMethods) if (item[m]) out.push({ method: m.toUpperCase(), path: p, op: item[m] });
  }
  return out;
}

export class ControlApi {
  // doc: the parsed document (a plain object).
  constructor(doc) {
    this.doc = doc;
    this.ajv = new Ajv2020({ strict: true, allErrors: true, allowUnionTypes: true });
    addFormats(this.ajv);
    this.ajv.addKeyword({
      keyword: 'x-key-order',
      schemaType: 'string',
      metaSchema: { enum: ['ascending', 'declared'] },
    });
    this.docSchemas = rewriteRefs(doc.components?.schemas ?? {});
    this.ajv.addSchema({ $id: kDocUri, $defs: this.docSchemas });
    this.compiled = new WeakMap();
    this.rewritten = new WeakMap();
  }

  // The rewritten copy of a schema of the document (kept, so that it is compiled once).
  schemaOf(original) {
    if (!isObject(original)) return original;
    let copy = this.rewritten.get(original);
    if (!copy) {
      copy = rewriteRefs(original);
      this.rewritten.set(original, copy);
    }
    return copy;
  }

  validatorOf(schema) {
    if (typeof schema === 'boolean') return this.ajv.compile(schema);
    let fn = this.compiled.get(schema);
    if (!fn) {
      fn = this.ajv.compile(schema);
      this.compiled.set(schema, fn);
    }
    return fn;
  }

  // Problems of value against a (rewritten) schema, as texts.
  validate(schema, value, where) {
    const fn = this.validatorOf(schema);
    if (fn(value)) return [];
    return fn.errors.map(
      (e) => `${where}: ${e.instancePath || '(the value)'} ${e.message}` +
        (e.params && Object.keys(e.params).length ? ` ${JSON.stringify(e.params)}` : ''),
    );
  }

  // A rewritten reference to its schema.
  resolveSchema(schema) {
    const seen = new Set();
    while (isObject(schema) && typeof schema.$ref === 'string') {
      if (seen.has(schema.$ref)) throw new Error(`schema reference loop: ${schema.$ref}`);
      seen.add(schema.$ref);
      const prefix = `${kDocUri}#/$defs/`;
      if (!schema.$ref.startsWith(prefix)) throw new Error(`unknown schema reference ${schema.$ref}`);
      schema = this.docSchemas[schema.$ref.slice(prefix.length)];
      if (schema === undefined) throw new Error(`unresolved schema reference`);
    }
    return schema;
  }

  // Problems of the key order of value (parsed with parseOrdered) against a rewritten schema:
  // each object must follow the x-key-order of its schema, and every object that the schema
  // fixes must say which order it has.
  keyOrder(schema, value, keysOf, where) {
    const problems = [];
    const walk = (s, v, at) => {
      s = this.resolveSchema(s);
      if (!isObject(s)) return;
      // The branches that apply: every allOf branch, the oneOf/anyOf branches that validate.
      const branches = [s];
      const expand = (node) => {
        for (const b of node.allOf ?? []) {
          const r = this.resolveSchema(b);
          branches.push(r);
          expand(r);
        }
        for (const key of ['oneOf', 'anyOf']) {
          for (const b of node[key] ?? []) {
            const r = this.resolveSchema(b);
            if (this.validatorOf(r)(v)) {
              branches.push(r);
              expand(r);
            }
          }
        }
      };
      expand(s);
      if (Array.isArray(v)) {
        for (const p of branches) {
          if (p.items !== undefined) v.forEach((item, i) => walk(p.items, item, `${at}/${i}`));
        }
        return;
      }
      if (!isObject(v)) return;
      const keys = keysOf.get(v) ?? Object.keys(v);
      const orders = branches.map((p) => p['x-key-order']).filter(Boolean);
      const describesMembers = branches.some(
        (p) => p.properties || p.additionalProperties !== undefined || p.type === 'object',
      );
      if (orders.length === 0 && describesMembers) {
        problems.push(`${where}: ${at || '(the value)'}: the document gives no key order for this object`);
      }
      for (const order of new Set(orders)) {
        if (order === 'ascending') {
          for (let i = 1; i < keys.length; i++) {
            if (Buffer.compare(Buffer.from(keys[i - 1]), Buffer.from(keys[i])) >= 0) {
              problems.push(`${where}: ${at || '(the value)'}: keys not in ascending order: ${JSON.stringify(keys)}`);
              break;
            }
          }
        } else if (order === 'declared') {
          const declared = [];
          for (const p of branches) for (const k of Object.keys(p.properties ?? {})) if (!declared.includes(k)) declared.push(k);
          const positions = keys.filter((k) => declared.includes(k)).map((k) => declared.indexOf(k));
          if (positions.some((pos, i) => i > 0 && pos < positions[i - 1])) {
            problems.push(
              `${where}: ${at || '(the value)'}: members not in the declared order ${JSON.stringify(declared)}: ${JSON.stringify(keys)}`,
            );
          }
        }
      }
      for (const k of keys) {
        for (const p of branches) {
          const sub = p.properties?.[k] ?? (isObject(p.additionalProperties) ? p.additionalProperties : undefined);
          if (sub !== undefined) walk(sub, v[k], `${at}/${k}`);
        }
      }
    };
    walk(schema, value, '');
    return problems;
  }

  // The operation of method and path, or null.
  operation(method, p) {
    const item = this.doc.paths?.[p];
    const op = item?.[method.toLowerCase()];
    return op ? op : null;
  }

  // What the document says of an answer with this status: {key, response} or null.
  // key names the response for coverage ("GET /ping 200", "unmatched 404", "server 431").
  responseFor(method, p, status) {
    const op = this.operation(method, p);
    const code = String(status);
    if (op) {
      const own = op.responses?.[code] ?? op.responses?.[`${code[0]}XX`];
      if (own) return { key: `${method} ${p} ${code}`, response: deref(this.doc, own) };
    } else if (code === '404') {
      return { key: 'unmatched 404', response: deref(this.doc, this.doc['x-unmatched-route']) };
    }
    const server = this.doc['x-server-answers']?.[code];
    if (server) return { key: `server ${code}`, response: deref(this.doc, server) };
    if (op?.responses?.default) return { key: `${method} ${p} default`, response: deref(this.doc, op.responses.default) };
    return null;
  }

  // Judges one answer. headers: lower-case names to values (a repeated header joined by ", ");
  // body: a Buffer. Returns {key, problems}.
  checkAnswer({ method, path: p, status, headers, body }) {
    const where = `${method} ${p} -> ${status}`;
    const found = this.responseFor(method, p, status);
    if (!found) {
      const op = this.operation(method, p);
      return {
        key: null,
        problems: [
          op
            ? `${where}: the document describes no answer with status ${status} for this route`
            : `${where}: the document has no such route, and ${status} is not its answer to unmatched routes`,
        ],
      };
    }
    const { key, response } = found;
    const problems = [];
    const contentType = headers['content-type'];
    const content = response.content ?? {};
    const mediaTypes = Object.keys(content);
    const headerRule = response['x-content-type-header'];
    let media = null;
    if (headerRule === 'absent' || headerRule === 'empty') {
      if (headerRule === 'absent' && contentType !== undefined) {
        problems.push(`${where}: a Content-Type header "${contentType}" where the document says there is none`);
      }
      if (headerRule === 'empty' && contentType !== '') {
        problems.push(`${where}: Content-Type ${contentType === undefined ? 'missing' : `"${contentType}"`} where the document says it is empty`);
      }
      media = mediaTypes[0];
    } else if (contentType === undefined) {
      if (body.length > 0) problems.push(`${where}: a body of ${body.length} bytes without a Content-Type`);
      if (mediaTypes.length > 0 && !response['x-empty-answer']) {
        problems.push(`${where}: no Content-Type, but the document describes a body (${mediaTypes.join(', ')})`);
      }
    } else if (mediaTypes.length === 0) {
      problems.push(`${where}: Content-Type "${contentType}" on an answer that the document describes without a body`);
    } else if (!mediaTypes.includes(contentType)) {
      problems.push(`${where}: Content-Type "${contentType}" is not one of ${JSON.stringify(mediaTypes)}`);
    } else {
      media = contentType;
    }
    if (media !== null) problems.push(...this.checkBody(content[media], media, body, where));
    for (const [name, header] of Object.entries(response.headers ?? {})) {
      const h = deref(this.doc, header);
      const value = headers[name.toLowerCase()];
      if (value === undefined) {
        if (h.required) problems.push(`${where}: the header ${name} is missing`);
        continue;
      }
      if (h.schema) problems.push(...this.validate(this.schemaOf(h.schema), value, `${where} header ${name}`));
    }
    return { key, problems };
  }

  checkBody(mediaObject, media, body, where) {
    const schema = mediaObject?.schema === undefined ? undefined : this.schemaOf(mediaObject.schema);
    if (schema === undefined) return [`${where}: the document gives no schema for ${media}`];
    if (media.startsWith('application/json')) {
      let parsed;
      try {
        parsed = parseOrdered(body.toString('utf8'));
      } catch (e) {
        return [`${where}: the body is not JSON (${e.message}): ${JSON.stringify(body.toString('utf8').slice(0, 200))}`];
      }
      const problems = this.validate(schema, parsed.value, where);
      if (problems.length) problems.push(`${where}: the body was ${body.toString('utf8').slice(0, 600)}`);
      return [...problems, ...this.keyOrder(schema, parsed.value, parsed.keysOf, where)];
    }
    const text = body.toString('utf8');
    const problems = this.validate(schema, text, where);
    if (problems.length) problems.push(`${where}: the body was ${JSON.stringify(text.slice(0, 300))}`);
    return problems;
  }

  // The WebSocket description of the event stream.
  websocket() {
    const op = this.operation('GET', '/events');
    return op?.['x-websocket'] ?? null;
  }

  // Judges one text message of the event stream. Returns {type, problems}.
  checkEvent(text) {
    let parsed;
    try {
      parsed = parseOrdered(text);
    } catch (e) {
      return { type: null, problems: [`event stream: a message that is not JSON (${e.message}): ${text.slice(0, 200)}`] };
    }
    const ws = this.websocket();
    const messages = ws?.['server-messages'];
    const type = isObject(parsed.value) ? parsed.value.type : undefined;
    const where = `event ${JSON.stringify(type)}`;
    const problems = [];
    const byType = messages?.['by-type']?.[type];
    if (!byType) {
      problems.push(`${where}: the document describes no event of this type: ${text.slice(0, 300)}`);
    } else {
      const schema = this.schemaOf(byType);
      problems.push(...this.validate(schema, parsed.value, where));
      problems.push(...this.keyOrder(schema, parsed.value, parsed.keysOf, where));
    }
    if (messages?.schema) problems.push(...this.validate(this.schemaOf(messages.schema), parsed.value, `${where} (Event)`));
    if (problems.length) problems.push(`${where}: the message was ${text.slice(0, 600)}`);
    return { type, value: parsed.value, problems };
  }
}

// ---------------------------------------------------------------------------------------------
// Validity of the document itself.

// Every schema position of the document: [where, schema].
function schemaPositions(doc) {
  const out = [];
  for (const [name, s] of Object.entries(doc.components?.schemas ?? {})) out.push([`components/schemas/${name}`, s]);
  const responseSchemas = (where, response) => {
    const r = deref(doc, response);
    for (const [media, m] of Object.entries(r.content ?? {})) out.push([`${where} ${media}`, m.schema]);
    for (const [name, h] of Object.entries(r.headers ?? {})) out.push([`${where} header ${name}`, deref(doc, h).schema]);
  };
  for (const [name, r] of Object.entries(doc.components?.responses ?? {})) responseSchemas(`components/responses/${name}`, r);
  for (const [name, p] of Object.entries(doc.components?.parameters ?? {})) out.push([`components/parameters/${name}`, p.schema]);
  for (const { method, path: p, op } of operationsOf(doc)) {
    const at = `${method} ${p}`;
    for (const param of op.parameters ?? []) out.push([`${at} parameter`, deref(doc, param).schema]);
    for (const [media, m] of Object.entries(deref(doc, op.requestBody ?? {}).content ?? {})) out.push([`${at} request ${media}`, m.schema]);
    for (const [code, r] of Object.entries(op.responses ?? {})) responseSchemas(`${at} ${code}`, r);
    const ws = op['x-websocket'];
    if (ws) {
      out.push([`${at} x-websocket server-messages`, ws['server-messages']?.schema]);
      for (const [type, s] of Object.entries(ws['server-messages']?.['by-type'] ?? {})) out.push([`${at} x-websocket event ${type}`, s]);
      out.push([`${at} x-websocket client-messages`, ws['client-messages']?.schema]);
    }
  }
  return out;
}

// The rules of this document's own conventions that the OpenAPI schema cannot check.
function conventionProblems(doc) {
  const problems = [];
  const quick = new Set();
  for (const { method, path: p, op } of operationsOf(doc)) {
    const at = `${method} ${p}`;
    if (!op.responses || Object.keys(op.responses).length === 0) problems.push(`${at}: no responses`);
    if (op['x-dispatch'] !== undefined && op['x-dispatch'] !== 'quick') problems.push(`${at}: x-dispatch must be "quick"`);
    if (op['x-dispatch'] === 'quick') quick.add(at);
    const has = (code) => op.responses?.[code] !== undefined;
    if (!has('401')) problems.push(`${at}: no 401 answer (every route checks the key)`);
    if (op['x-dispatch'] !== 'quick' && !has('503')) problems.push(`${at}: no 503 answer (a route on a request task can be refused as busy)`);
    if (op['x-dispatch'] === 'quick' && has('503')) problems.push(`${at}: a quick route is never answered 503`);
    for (const [code, raw] of Object.entries(op.responses ?? {})) {
      let r;
      try {
        r = deref(doc, raw);
      } catch (e) {
        problems.push(`${at} ${code}: ${e.message}`);
        continue;
      }
      const rule = r['x-content-type-header'];
      if (rule !== undefined && !['absent', 'empty'].includes(rule)) problems.push(`${at} ${code}: x-content-type-header must be "absent" or "empty"`);
      if (rule !== undefined && Object.keys(r.content ?? {}).length !== 1) problems.push(`${at} ${code}: x-content-type-header needs exactly one media type`);
      if (r['x-empty-answer'] !== undefined && r['x-empty-answer'] !== true) problems.push(`${at} ${code}: x-empty-answer must be true`);
      for (const [media, m] of Object.entries(r.content ?? {})) {
        if (!m.schema) problems.push(`${at} ${code} ${media}: no schema`);
      }
    }
  }
  for (const key of ['x-unmatched-route']) {
    try {
      if (!deref(doc, doc[key])?.content) problems.push(`${key}: missing or without content`);
    } catch (e) {
      problems.push(`${key}: ${e.message}`);
    }
  }
  for (const [code, r] of Object.entries(doc['x-server-answers'] ?? {})) {
    try {
      deref(doc, r);
    } catch (e) {
      problems.push(`x-server-answers ${code}: ${e.message}`);
    }
  }
  const ws = doc.paths?.['/events']?.get?.['x-websocket'];
  if (!ws?.['server-messages']?.schema || !ws?.['server-messages']?.['by-type']) problems.push('GET /events: x-websocket.server-messages needs schema and by-type');
  return problems;
}

// Checks a document: the OpenAPI validator's verdict, every schema compiled by Ajv in strict
// mode (which refuses unknown keywords, so a misspelt one is caught), every reference
// resolved, and the document's own conventions. Returns {valid, version, problems, api}.
export async function checkDocument(doc) {
  const problems = [];
  const validator = new Validator();
  const result = await validator.validate(structuredClone(doc));
  if (!result.valid) {
    for (const e of [].concat(result.errors ?? [])) {
      problems.push(`OpenAPI ${validator.version ?? ''}: ${e.instancePath ?? ''} ${e.message ?? JSON.stringify(e)} ${e.params ? JSON.stringify(e.params) : ''}`.trim());
    }
  }
  if (doc.openapi !== '3.1.0') problems.push(`openapi must be 3.1.0, not ${doc.openapi}`);
  let api = null;
  try {
    api = new ControlApi(doc);
    for (const [where, schema] of schemaPositions(doc)) {
      if (schema === undefined) {
        problems.push(`${where}: no schema`);
        continue;
      }
      try {
        api.validatorOf(api.schemaOf(schema));
      } catch (e) {
        problems.push(`${where}: ${e.message}`);
      }
    }
  } catch (e) {
    problems.push(`schemas: ${e.message}`);
  }
  try {
    problems.push(...conventionProblems(doc));
  } catch (e) {
    problems.push(`conventions: ${e.message}`);
  }
  return { valid: problems.length === 0, version: validator.version, problems, api };
}

export function readDocument(file = kDocumentPath) {
  return YAML.parse(readFileSync(file, 'utf8'));
}

// The checked document, ready to judge answers; throws with every problem when it is invalid.
export async function loadControlApi(file = kDocumentPath) {
  const checked = await checkDocument(readDocument(file));
  if (!checked.valid) throw new Error(`${file} is not valid:\n${checked.problems.join('\n')}`);
  return checked.api;
}
