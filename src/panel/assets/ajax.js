// HTTPRequest: the panel pages' requests to the agent. Every method settles to a record
// {error, body, response} and never rejects:
//   error 0: success (status 200-299); 1: the server answered with another status (the body
//   is still decoded); 3: no answer (no connection, network failure); 4: the body could not be
//   decoded as asked. body: the decoded body for 0 and 1, the exception for 3 and 4.
//   response: the Response for 0 and 1, null for 3 and 4.
"use strict";

function HTTPRequest(url) {
  this.url = url;
}

// name=value pairs joined with "&", in the object's own order. Nothing is URL-encoded: the
// agent's form reader takes raw spaces and UTF-8.
HTTPRequest.serializeForm = function (data) {
  return Object.keys(data || {})
    .map(function (name) {
      return name + "=" + data[name];
    })
    .join("&");
};

HTTPRequest.decodeBody = function (response, type) {
  switch (type) {
    case "json":
      return response.json();
    case "blob":
      return response.blob();
    case "bytes":
      return typeof response.bytes === "function"
        ? response.bytes()
        : response.arrayBuffer().then(function (buffer) {
            return new Uint8Array(buffer);
          });
    case "array_buffer":
      return response.arrayBuffer();
    case "form_data":
      return response.formData();
    default:
      return response.text();
  }
};

HTTPRequest.prototype.request = async function (options, type) {
  let response;
  try {
    response = await fetch(this.url, options);
  } catch (exception) {
    return { error: 3, body: exception, response: null };
  }
  const error = response.ok ? 0 : 1;
  let body;
  try {
    body = await HTTPRequest.decodeBody(response, type);
  } catch (exception) {
    console.log(exception);
    console.log(exception.stack);
    return { error: 4, body: exception, response: null };
  }
  return { error: error, body: body, response: response };
};

// The request options a sending method uses; the caller's options lie underneath, so method,
// headers and body are always the method's own.
HTTPRequest.withBody = function (opts, method, contentType, body) {
  const options = Object.assign({}, opts || {});
  options.method = method;
  options.headers = { "Content-type": contentType };
  options.body = body;
  return options;
};

HTTPRequest.prototype.get = function (opts, type) {
  return this.request(opts || {}, type);
};

HTTPRequest.prototype.postForm = function (data, opts, type) {
  const options = HTTPRequest.withBody(opts, "POST", "application/x-www-form-urlencoded",
    HTTPRequest.serializeForm(data));
  return this.request(options, type);
};

HTTPRequest.prototype.postJSON = function (data, opts, type) {
  const options = HTTPRequest.withBody(opts, "POST", "application/json", JSON.stringify(data));
  return this.request(options, type);
};

HTTPRequest.prototype.putForm = function (data, opts, type) {
  const options = HTTPRequest.withBody(opts, "PUT", "application/x-www-form-urlencoded",
    HTTPRequest.serializeForm(data));
  return this.request(options, type);
};

HTTPRequest.prototype.putJSON = function (data, opts, type) {
  const options = HTTPRequest.withBody(opts, "PUT", "application/json", JSON.stringify(data));
  return this.request(options, type);
};

HTTPRequest.prototype.delete = function (opts, type) {
  const options = Object.assign({}, opts || {});
  options.method = "DELETE";
  return this.request(options, type);
};
