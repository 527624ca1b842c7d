// datasetimage.js: reads, in the browser, the dataset lists that the remote operations
// answer, down to the rows of each dataset.
//
// A dataset list node holds, per dataset, Base64 text of a zlib stream of a binary
// dataset image ("ADBS"):
//   header:     "ADBS", u16 version, 2 padding bytes, u32 offset of the dictionary
//   body:       objects (FF + u8 name index ... FE) holding properties (u16 name index
//               + value) and, in a row's value objects, u16 column index + payload
//   dictionary: from its offset to the end of the image, names as u16 byte length +
//               UTF-16LE text; an entry's position is its index
// All integers are little-endian. A property equal to its default is not written; a
// NULL row value is not written at all.
//
//   DatasetImage.decodeList(listNode).then(function (datasets) { ... });
//     datasets: [{ name, image }] or [{ name, error }] for an entry that cannot be read
//   DatasetImage.read(bytes) -> { version, tables: [{ name, sourceName, columns, rows }], ... }
//     column: { name, dataType, size, precision, scale, attributes: [...], options: [...] }
//     row:    { rowId, state, priorState, original, current, proposed } where a value set
//             is null or one cell per column: null for NULL, else { text, bytes?, mime? }
// A malformed image throws Error("Invalid dataset image: ...") naming the offset.
(function (global) {
  "use strict";

  var DATA_TYPES = [
    "dtUnknown", "dtBoolean", "dtSByte", "dtInt16", "dtInt32", "dtInt64", "dtByte", "dtUInt16", "dtUInt32",
    "dtUInt64", "dtSingle", "dtDouble", "dtExtended", "dtCurrency", "dtBCD", "dtFmtBCD", "dtDateTime",
    "dtTime", "dtDate", "dtDateTimeStamp", "dtTimeIntervalFull", "dtTimeIntervalYM", "dtTimeIntervalDS",
    "dtAnsiString", "dtWideString", "dtByteString", "dtBlob", "dtMemo", "dtWideMemo", "dtXML", "dtHBlob",
    "dtHMemo", "dtWideHMemo", "dtHBFile", "dtRowSetRef", "dtCursorRef", "dtRowRef", "dtArrayRef",
    "dtParentRowRef", "dtGUID", "dtObject"
  ];
  // Written after every other value of a row.
  var LATE_TYPES = ["dtBlob", "dtMemo", "dtWideMemo", "dtXML", "dtHBlob", "dtHMemo", "dtWideHMemo", "dtHBFile",
                    "dtByteString"];
  // Never written as row values.
  var REFERENCE_TYPES = ["dtRowSetRef", "dtCursorRef", "dtRowRef", "dtArrayRef"];

  var MIN_VERSION = 12, MAX_VERSION = 16;
  var MAX_BCD_BYTES = 34;

  // ---------------------------------------------------------------------------
  // Object grammar: the properties each object may carry (name -> value kind) and
  // the objects it may hold. Names compare without regard to case.

  var B = "bool", I = "i32", U = "u32", S = "str", E = "enum";
  var ATTRIBUTES = ["Searchable", "AllowNull", "FixedLen", "BlobData", "ReadOnly", "AutoInc", "ROWID", "Default",
                    "RowVersion", "Internal", "Calculated", "Volatile", "Unnamed", "Virtual", "Base", "Expr"];
  var OPTIONS = ["OAllowNull", "OUnique", "OReadOnly", "OInUpdate", "OInWhere", "OInKey", "OAfterInsChanged",
                 "OAfterUpdChanged"];
  var CONSTRAINT = { Name: S, Enforce: B, Rely: B, CheckTime: E, Message: S, ColumnNames: S, NoCase: B,
                     NullFirst: B, DescNullLast: B, Descending: B, Unique: B, Primary: B, NoSymbols: B,
                     RelatedColumnNames: S, RelatedTableName: S, DeleteRule: E, InsertRule: E, UpdateRule: E,
                     AcceptRejectRule: E, FieldValueRequired: B, ParentMessage: S, Expression: S };
  var COLUMN = { Name: S, SourceName: S, SourceID: I, DataType: E, Precision: I, Scale: I, Size: I,
                 AutoIncrement: B, AutoIncrementSeed: I, AutoIncrementStep: I, Caption: S, Expression: S,
                 OriginTabName: S, OriginColName: S, OriginName: S, SourceDataType: E, SourcePrecision: I,
                 SourceScale: I, SourceSize: I, SourceDataTypeName: S, SourceDirectory: S, SourceGenerator: S };
  ATTRIBUTES.concat(OPTIONS).forEach(function (flag) { COLUMN[flag] = B; });

  var GRAMMAR = {
    Manager: { props: { Name: S, CaseSensitive: B, EnforceConstraints: B, Locale: U, UpdatesRegistry: B,
                        Round2Scale: B, CheckPrecision: B, StrsTrim2Len: B, CheckNotNull: B, CheckReadOnly: B },
               children: ["TableList", "RelationList", "UpdatesJournal"] },
    TableList: { props: {}, children: ["Table"] },
    Table: { props: { Name: S, SourceName: S, SourceID: I, TabID: I, CaseSensitive: B, EnforceConstraints: B,
                      Locale: U, MinimumCapacity: I, Nested: B, Round2Scale: B, CheckPrecision: B,
                      StrsTrim2Len: B, CheckNotNull: B, CheckReadOnly: B, InlineDataSize: I },
             children: ["ColumnList", "ConstraintList", "ViewList", "RowList", "TableRowList", "UpdatesJournal"] },
    ColumnList: { props: { InlineDataSize: I }, children: ["Column"] },
    Column: { props: COLUMN, children: [] },
    ConstraintList: { props: { Enforce: B }, children: ["UniqueConstraint", "ForeignKeyConstraint",
                                                        "CheckConstraint"] },
    UniqueConstraint: { props: CONSTRAINT, children: [] },
    ForeignKeyConstraint: { props: CONSTRAINT, children: [] },
    CheckConstraint: { props: CONSTRAINT, children: [] },
    ViewList: { props: {}, children: [] },
    RowList: { props: {}, children: ["Row"] },
    TableRowList: { props: {}, children: ["Row"] },
    Row: { props: { RowID: U, RowState: E, RowPriorState: E }, children: ["Original", "Current", "Proposed"] },
    RelationList: { props: {}, children: ["Relation"] },
    Relation: { props: { Name: S, ChildTable: S, ChildKeyConstraint: S, ChildColumnNames: S, Nested: B,
                         ParentTable: S, ParentKeyConstraint: S, ParentColumnNames: S }, children: [] },
    UpdatesJournal: { props: { SavePoint: U }, children: ["Changes", "Change"] },
    Changes: { props: {}, children: ["Change"] },
    Change: { props: { TabID: I, RowID: U, ChangeNumber: U }, children: [] }
  };
  var VALUE_SETS = ["Original", "Current", "Proposed"];

  function findName(list, name) {
    var lower = String(name).toLowerCase();
    for (var i = 0; i < list.length; i++) if (list[i].toLowerCase() === lower) return list[i];
    return null;
  }

  function fail(message, offset) {
    return new Error("Invalid dataset image: " + message + (offset === undefined ? "" : " at offset " + offset));
  }

  // ---------------------------------------------------------------------------
  // Text decoders

  var ansiDecoder = new TextDecoder("windows-1252");
  var utf16Decoder = new TextDecoder("utf-16le");

  // ---------------------------------------------------------------------------
  // Cursor over the image bytes; every read is bounded by `end` and throws past it.

  function Cursor(bytes, pos, end) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.pos = pos;
    this.end = end;
    this.dictionary = [];
  }
  Cursor.prototype.need = function (n) {
    if (n < 0 || this.pos + n > this.end) throw fail("data ends early (" + n + " bytes wanted)", this.pos);
  };
  Cursor.prototype.u8 = function () { this.need(1); return this.bytes[this.pos++]; };
  Cursor.prototype.peek8 = function () { this.need(1); return this.bytes[this.pos]; };
  Cursor.prototype.u16 = function () { this.need(2); var v = this.view.getUint16(this.pos, true); this.pos += 2; return v; };
  Cursor.prototype.i32 = function () { this.need(4); var v = this.view.getInt32(this.pos, true); this.pos += 4; return v; };
  Cursor.prototype.u32 = function () { this.need(4); var v = this.view.getUint32(this.pos, true); this.pos += 4; return v; };
  Cursor.prototype.take = function (n) {
    this.need(n);
    var slice = this.bytes.subarray(this.pos, this.pos + n);
    this.pos += n;
    return slice;
  };
  Cursor.prototype.name = function (index, at) {
    if (index >= this.dictionary.length) throw fail("name index " + index + " outside the dictionary", at);
    return this.dictionary[index];
  };
  Cursor.prototype.str = function () {
    var at = this.pos, n = this.u32();
    if (n % 2) throw fail("odd length of a text", at);
    return utf16Decoder.decode(this.take(n));
  };

  // ---------------------------------------------------------------------------
  // Row values

  function pad(n, width) {
    var s = String(n);
    while (s.length < width) s = "0" + s;
    return s;
  }

  var MS_PER_DAY = 86400000;
  var ORDINAL_1970 = 719163;  // day number of 1970-01-01 when 0001-01-01 is 1

  function dateText(ordinal) {
    var d = new Date((ordinal - ORDINAL_1970) * MS_PER_DAY);
    if (isNaN(d.getTime())) return "day " + ordinal;
    return pad(d.getUTCFullYear(), 4) + "-" + pad(d.getUTCMonth() + 1, 2) + "-" + pad(d.getUTCDate(), 2);
  }

  function timeText(ms) {
    var text = pad(Math.floor(ms / 3600000), 2) + ":" + pad(Math.floor(ms / 60000) % 60, 2) + ":" +
      pad(Math.floor(ms / 1000) % 60, 2);
    return ms % 1000 ? text + "." + pad(ms % 1000, 3) : text;
  }

  function dateTimeText(ms) {
    var days = Math.floor(ms / MS_PER_DAY);
    return dateText(days) + " " + timeText(Math.round(ms - days * MS_PER_DAY));
  }

  function hexText(bytes, limit) {
    var parts = [];
    for (var i = 0; i < bytes.length && i < limit; i++) parts.push(pad(bytes[i].toString(16).toUpperCase(), 2));
    return parts.join(" ") + (bytes.length > limit ? " \u2026" : "");
  }

  // The digits of a BCD record with its point and sign: P digits, then the number of
  // places after the point in the low six bits of the second byte, bit 7 the sign.
  function bcdText(bytes, at) {
    var precision = bytes[0], places = bytes[1] & 0x3F, negative = (bytes[1] & 0x80) !== 0;
    if (2 + Math.ceil(precision / 2) > bytes.length) throw fail("BCD with " + precision + " digits in " + bytes.length + " bytes", at);
    var digits = "";
    for (var k = 0; k < precision; k++) {
      var b = bytes[2 + (k >> 1)];
      var digit = k % 2 ? b & 0x0F : b >> 4;
      if (digit > 9) throw fail("BCD digit above 9", at);
      digits += digit;
    }
    while (digits.length < places) digits = "0" + digits;
    var whole = digits.slice(0, digits.length - places).replace(/^0+/, "") || "0";
    var fraction = digits.slice(digits.length - places);
    var text = fraction ? whole + "." + fraction : whole;
    return negative && /[1-9]/.test(digits) ? "-" + text : text;
  }

  function currencyText(value) {  // value: BigInt, the amount times 10000
    var negative = value < 0n, abs = negative ? -value : value;
    var fraction = pad((abs % 10000n).toString(), 4).replace(/0+$/, "");
    var text = (abs / 10000n).toString() + (fraction ? "." + fraction : "");
    return negative ? "-" + text : text;
  }

  // An 80-bit x87 extended value: 64-bit mantissa with explicit integer bit, 15-bit exponent, sign.
  function extendedValue(bytes) {
    var view = new DataView(bytes.buffer, bytes.byteOffset, 10);
    var mantissa = view.getBigUint64(0, true), top = view.getUint16(8, true);
    var sign = top & 0x8000 ? -1 : 1, exponent = top & 0x7FFF;
    if (exponent === 0x7FFF) return mantissa << 1n ? NaN : sign * Infinity;
    if (exponent === 0 && mantissa === 0n) return sign * 0;
    return sign * Number(mantissa) * Math.pow(2, (exponent || 1) - 16383 - 63);
  }

  function guidText(bytes) {
    var view = new DataView(bytes.buffer, bytes.byteOffset, 16);
    var tail = "";
    for (var i = 8; i < 16; i++) tail += pad(bytes[i].toString(16), 2) + (i === 9 ? "-" : "");
    return ("{" + pad(view.getUint32(0, true).toString(16), 8) + "-" + pad(view.getUint16(4, true).toString(16), 4) + "-" +
            pad(view.getUint16(6, true).toString(16), 4) + "-" + tail + "}").toUpperCase();
  }

  function pictureType(bytes) {
    if (bytes.length >= 8 && bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4E && bytes[3] === 0x47 &&
        bytes[4] === 0x0D && bytes[5] === 0x0A && bytes[6] === 0x1A && bytes[7] === 0x0A) return "image/png";
    if (bytes.length >= 3 && bytes[0] === 0xFF && bytes[1] === 0xD8 && bytes[2] === 0xFF) return "image/jpeg";
    if (bytes.length >= 6 && bytes[0] === 0x47 && bytes[1] === 0x49 && bytes[2] === 0x46 && bytes[3] === 0x38)
      return "image/gif";
    return null;
  }

  function bytesCell(bytes) {
    var copy = bytes.slice();
    var mime = pictureType(copy);
    var text = bytes.length === 0 ? "(0 bytes)" : hexText(copy, 24) + " (" + bytes.length + " bytes)";
    return mime ? { text: text, bytes: copy, mime: mime } : { text: text, bytes: copy };
  }

  // Reads the payload of one value of the given type and gives its cell.
  function readCell(c, type) {
    var at = c.pos, view, n;
    switch (type) {
      case "dtBoolean": return { text: c.u16() !== 0 ? "true" : "false" };
      case "dtSByte": c.need(1); return { text: String(c.view.getInt8(c.pos++)) };
      case "dtInt16": c.need(2); view = c.view.getInt16(c.pos, true); c.pos += 2; return { text: String(view) };
      case "dtInt32": return { text: String(c.i32()) };
      case "dtInt64": c.need(8); view = c.view.getBigInt64(c.pos, true); c.pos += 8; return { text: view.toString() };
      case "dtByte": return { text: String(c.u8()) };
      case "dtUInt16": return { text: String(c.u16()) };
      case "dtUInt32": case "dtParentRowRef": return { text: String(c.u32()) };
      case "dtUInt64": c.need(8); view = c.view.getBigUint64(c.pos, true); c.pos += 8; return { text: view.toString() };
      case "dtSingle": c.need(4); view = c.view.getFloat32(c.pos, true); c.pos += 4; return { text: String(view) };
      case "dtDouble": c.need(8); view = c.view.getFloat64(c.pos, true); c.pos += 8; return { text: String(view) };
      case "dtExtended": return { text: String(extendedValue(c.take(10))) };
      case "dtCurrency": c.need(8); view = c.view.getBigInt64(c.pos, true); c.pos += 8; return { text: currencyText(view) };
      case "dtBCD": case "dtFmtBCD":
        n = c.u8();
        if (n > MAX_BCD_BYTES) throw fail("BCD of " + n + " bytes", at);
        if (n < 2) throw fail("BCD of " + n + " bytes", at);
        return { text: bcdText(c.take(n), at) };
      case "dtDateTime": c.need(8); view = c.view.getFloat64(c.pos, true); c.pos += 8; return { text: dateTimeText(view) };
      case "dtTime": return { text: timeText(c.i32()) };
      case "dtDate": return { text: dateText(c.i32()) };
      case "dtDateTimeStamp": {
        c.need(16);
        var v = c.view, p = c.pos;
        var ms = v.getUint32(p + 12, true);
        var text = pad(v.getInt16(p, true), 4) + "-" + pad(v.getUint16(p + 2, true), 2) + "-" +
          pad(v.getUint16(p + 4, true), 2) + " " + pad(v.getUint16(p + 6, true), 2) + ":" +
          pad(v.getUint16(p + 8, true), 2) + ":" + pad(v.getUint16(p + 10, true), 2) + (ms ? "." + pad(ms, 3) : "");
        c.pos += 16;
        return { text: text };
      }
      case "dtTimeIntervalFull": case "dtTimeIntervalYM": case "dtTimeIntervalDS":
        return { text: hexText(c.take(25), 25) };
      case "dtAnsiString": case "dtMemo": case "dtHMemo":
        n = c.u32();
        return { text: ansiDecoder.decode(c.take(n)) };
      case "dtWideString": case "dtWideMemo": case "dtXML": case "dtWideHMemo":
        n = c.u32();
        if (n % 2) throw fail("odd length of a wide text", at);
        return { text: utf16Decoder.decode(c.take(n)) };
      case "dtByteString": case "dtBlob": case "dtHBlob": case "dtHBFile":
        n = c.u32();
        return bytesCell(c.take(n));
      case "dtGUID": return { text: guidText(c.take(16)) };
      case "dtObject": return { text: "(object)" };
    }
    throw fail("no row values for a column of type " + type, at);
  }

  // The order in which a row's values are written: plain columns, then parent-row
  // references (from version 15), then the late types; reference types never.
  function passOrder(columns, version) {
    var order = [];
    columns.forEach(function (col, i) {
      if (LATE_TYPES.indexOf(col.dataType) < 0 && REFERENCE_TYPES.indexOf(col.dataType) < 0 &&
          col.dataType !== "dtParentRowRef") order.push(i);
    });
    if (version >= 15) columns.forEach(function (col, i) { if (col.dataType === "dtParentRowRef") order.push(i); });
    columns.forEach(function (col, i) { if (LATE_TYPES.indexOf(col.dataType) >= 0) order.push(i); });
    return order;
  }

  // A value object: each present value is its u16 column index and payload, in pass
  // order; a column whose index is not next is NULL. Ends with FE.
  function readValueSet(c, table) {
    if (!table || !table.columns) throw fail("row values before the column list", c.pos);
    var cells = table.columns.map(function () { return null; });
    table.order.forEach(function (index) {
      if (c.pos + 2 <= c.end && c.view.getUint16(c.pos, true) === index) {
        c.pos += 2;
        cells[index] = readCell(c, table.columns[index].dataType);
      }
    });
    var at = c.pos;
    if (c.u8() !== 0xFE) throw fail("unexpected data in row values", at);
    return cells;
  }

  function readProperty(c, kind) {
    switch (kind) {
      case B: return c.u8() !== 0;
      case I: return c.i32();
      case U: return c.u32();
      case S: return c.str();
      case E: { var at = c.pos; return c.name(c.u16(), at); }
    }
    return null;
  }

  // ---------------------------------------------------------------------------
  // Objects. `begin` is the offset of the FF that opened the object.

  function readObject(c, name, begin, context) {
    var grammar = GRAMMAR[name];
    var object = { name: name, props: {}, children: [] };
    var propNames = Object.keys(grammar.props);
    if (name === "Table") context = { columns: null, order: null };
    for (;;) {
      var at = c.pos, b = c.peek8();
      if (b === 0xFE) {
        c.pos++;
        break;
      }
      if (b === 0xFF) {
        c.pos++;
        var childAt = c.pos, childName = c.name(c.u8(), childAt);
        var known = findName(grammar.children, childName);
        if (!known) {
          if (/^exception$/i.test(childName)) throw fail("rows with saved errors are not supported", at);
          if (/^view$/i.test(childName)) throw fail("saved views are not supported", at);
          throw fail("object " + childName + " inside " + name, at);
        }
        if (VALUE_SETS.indexOf(known) >= 0) {
          object.children.push({ name: known, cells: readValueSet(c, context) });
        } else {
          var child = readObject(c, known, at, context);
          object.children.push(child);
          if (known === "ColumnList" && context) {
            context.columns = child.children.map(columnOf);
            context.order = passOrder(context.columns, c.version);
          }
        }
        continue;
      }
      var propName = c.name(c.u16(), at);
      var prop = findName(propNames, propName);
      if (!prop) throw fail("unknown property " + propName + " in " + name, at);
      object.props[prop] = readProperty(c, grammar.props[prop]);
    }
    return object;
  }

  function columnOf(object) {
    var p = object.props;
    if (!p.DataType || DATA_TYPES.indexOf(p.DataType) <= 0) throw fail("column " + (p.Name || "") + " has no data type");
    return {
      name: p.Name === undefined ? "Column" : p.Name,
      dataType: p.DataType,
      size: p.Size || 0,
      precision: p.Precision || 0,
      scale: p.Scale || 0,
      attributes: ATTRIBUTES.filter(function (a) { return p[a]; }),
      options: OPTIONS.filter(function (o) { return p[o]; }),
      originTabName: p.OriginTabName || "",
      originColName: p.OriginColName || ""
    };
  }

  function childrenNamed(object, names) {
    return object.children.filter(function (child) { return names.indexOf(child.name) >= 0; });
  }

  function read(input) {
    var bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
    if (bytes.length < 12) throw fail("shorter than its header (" + bytes.length + " bytes)");
    if (bytes[0] !== 0x41 || bytes[1] !== 0x44 || bytes[2] !== 0x42 || bytes[3] !== 0x53)
      throw fail("no \"ADBS\" signature", 0);
    var header = new DataView(bytes.buffer, bytes.byteOffset, 12);
    var version = header.getUint16(4, true);
    if (version < MIN_VERSION || version > MAX_VERSION) throw fail("unsupported version " + version, 4);
    var dictionaryAt = header.getUint32(8, true);
    if (dictionaryAt < 12 || dictionaryAt > bytes.length)
      throw fail("dictionary offset " + dictionaryAt + " outside the image", 8);

    var dict = new Cursor(bytes, dictionaryAt, bytes.length);
    var dictionary = [];
    while (dict.pos < dict.end) {
      var at = dict.pos, n = dict.u16();
      if (n % 2) throw fail("odd length of a dictionary name", at);
      dictionary.push(utf16Decoder.decode(dict.take(n)));
    }

    var c = new Cursor(bytes, 12, dictionaryAt);
    c.dictionary = dictionary;
    c.version = version;
    var begin = c.pos;
    if (c.u8() !== 0xFF) throw fail("the body does not start with an object", begin);
    var rootName = c.name(c.u8(), begin + 1);
    if (rootName.toLowerCase() !== "manager") throw fail("the first object is " + rootName + ", not Manager", begin);
    var manager = readObject(c, "Manager", begin, null);

    var image = { version: version, manager: manager.props, tables: [], savePoint: 0, changes: [] };
    childrenNamed(manager, ["TableList"]).forEach(function (list) {
      list.children.forEach(function (table) {
        var columnList = childrenNamed(table, ["ColumnList"])[0];
        var rowLists = childrenNamed(table, ["RowList", "TableRowList"]);
        var columns = columnList ? columnList.children.map(columnOf) : [];
        var rows = [];
        rowLists.forEach(function (rowList) {
          rowList.children.forEach(function (row) {
            var sets = {};
            row.children.forEach(function (set) { sets[set.name] = set.cells; });
            rows.push({
              rowId: row.props.RowID === undefined ? 0xFFFFFFFF : row.props.RowID,
              state: row.props.RowState || "rsUnchanged",
              priorState: row.props.RowPriorState || "rsDetached",
              original: sets.Original || null,
              current: sets.Current || null,
              proposed: sets.Proposed || null
            });
          });
        });
        image.tables.push({
          name: table.props.Name === undefined ? "Table" : table.props.Name,
          sourceName: table.props.SourceName || "",
          columns: columns,
          rows: rows
        });
      });
    });
    childrenNamed(manager, ["UpdatesJournal"]).forEach(function (journal) {
      image.savePoint = journal.props.SavePoint || 0;
      var changes = childrenNamed(journal, ["Change"]);
      childrenNamed(journal, ["Changes"]).forEach(function (wrapper) { changes = changes.concat(wrapper.children); });
      image.changes = changes.map(function (change) { return change.props; });
    });
    return image;
  }

  // The values a row shows: its current ones when it has them, else its original ones.
  function rowCells(row) {
    return row.current || row.original || row.proposed || [];
  }

  // ---------------------------------------------------------------------------
  // Transport: Base64 text of a zlib stream.

  // Bytes of Base64 text; every character outside the alphabet (line breaks, "=") is skipped.
  function base64ToBytes(text) {
    var clean = String(text).replace(/[^A-Za-z0-9+/]/g, "");
    if (clean.length % 4 === 1) throw new Error("Invalid Base64 text: its length does not fit whole bytes");
    while (clean.length % 4) clean += "=";
    var binary = atob(clean);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // Inflates a zlib stream (RFC 1950) with the browser's own decompressor.
  function inflate(bytes) {
    if (typeof DecompressionStream === "undefined")
      return Promise.reject(new Error("This browser has no DecompressionStream"));
    var stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate"));
    return new Response(stream).arrayBuffer().then(function (buffer) { return new Uint8Array(buffer); },
      function (e) { throw new Error("Cannot inflate the dataset: " + (e && e.message ? e.message : e)); });
  }

  // The entries of a dataset list node: [{ name, encoded }] for text values, and
  // { name, skipped } for values of another kind. Nodes written as { type, ref }
  // stand for the earlier node with that id; a string node may hold its text in
  // FStrBuffer.fields.FData instead of FValue.
  function listEntries(listNode) {
    if (listNode === null || listNode === undefined) return [];
    var byId = {};
    (function collect(node) {
      if (Array.isArray(node)) { node.forEach(collect); return; }
      if (!node || typeof node !== "object") return;
      if (node.id !== undefined && node.fields !== undefined && byId[node.id] === undefined) byId[node.id] = node;
      Object.keys(node).forEach(function (key) { collect(node[key]); });
    })(listNode);
    function resolve(node) {
      var seen = 0;
      while (node && typeof node === "object" && node.ref !== undefined && node.fields === undefined && seen++ < 64)
        node = byId[node.ref];
      return node;
    }
    function text(node) {
      node = resolve(node);
      if (!node || !node.fields) return null;
      if (typeof node.fields.FValue === "string") return node.fields.FValue;
      var buffer = resolve(node.fields.FStrBuffer);
      return buffer && buffer.fields && typeof buffer.fields.FData === "string" ? buffer.fields.FData : null;
    }
    var list = resolve(listNode);
    if (!list || !list.fields) throw new Error("Not a dataset list node");
    var table = resolve(list.fields.FDataSets);
    var members = table && table.fields ? table.fields.FMembers : null;
    if (!Array.isArray(members)) throw new Error("The dataset list node has no member array");
    return members.map(function (member) {
      var entry = resolve(member), fields = entry && entry.fields ? entry.fields : {};
      var name = text(fields.FJsonString);
      var value = resolve(fields.FJsonValue);
      if (!value || value.type !== "System.JSON.TJSONString") return { name: name, skipped: true };
      return { name: name, encoded: text(value) };
    });
  }

  // Decodes every dataset of a list node; resolves to [{ name, image } or { name, error }].
  function decodeList(listNode) {
    var entries;
    try { entries = listEntries(listNode); } catch (e) { return Promise.reject(e); }
    return Promise.all(entries.filter(function (e) { return !e.skipped; }).map(function (entry) {
      return Promise.resolve().then(function () {
        if (typeof entry.encoded !== "string") throw new Error("The entry holds no text");
        return inflate(base64ToBytes(entry.encoded));
      }).then(function (bytes) {
        return { name: entry.name, image: read(bytes), bytes: bytes.length };
      }).catch(function (e) {
        return { name: entry.name, error: e && e.message ? e.message : String(e) };
      });
    }));
  }

  global.DatasetImage = {
    DATA_TYPES: DATA_TYPES,
    read: read,
    rowCells: rowCells,
    base64ToBytes: base64ToBytes,
    inflate: inflate,
    listEntries: listEntries,
    decodeList: decodeList,
    pictureType: pictureType
  };
})(typeof globalThis !== "undefined" ? globalThis : this);
