// The Go peer of the slow-route rows: kivo's Cursor get_team_spend route as a plain net/http
// handler. It checks that the two credential headers are present and calls the same outside
// API (PEER_UPSTREAM_URL) with the same Basic credentials (PEER_CURSOR_KEY) through one shared
// http.Client, and answers {"data": ..., "meta": null} with snake_cased keys. No store lookups.
// An https outside API is verified against the system's trust store, or SSL_CERT_FILE when set
// (crypto/x509 reads it), and TLS sessions are resumed from a client session cache.
// Prints "PORT=<n>" once listening on 127.0.0.1 (PEER_PORT, default an ephemeral port).
package main

import (
	"bytes"
	"crypto/tls"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strings"
	"time"
	"unicode"
)

var (
	upstream  = strings.TrimRight(os.Getenv("PEER_UPSTREAM_URL"), "/")
	cursorKey = os.Getenv("PEER_CURSOR_KEY")
	// Connections kept for as many callers as the bench runs at once (the default keeps two).
	client = &http.Client{
		Timeout: 30 * time.Second,
		Transport: &http.Transport{
			DialContext:         (&net.Dialer{Timeout: 10 * time.Second}).DialContext,
			TLSHandshakeTimeout: 10 * time.Second,
			TLSClientConfig:     &tls.Config{ClientSessionCache: tls.NewLRUClientSessionCache(0)},
			MaxIdleConns:        8192,
			MaxIdleConnsPerHost: 8192,
			IdleConnTimeout:     60 * time.Second,
		},
	}
)

func snake(name string) string {
	var b strings.Builder
	for i, r := range name {
		if unicode.IsUpper(r) {
			if i > 0 {
				prev := rune(name[i-1])
				if unicode.IsLower(prev) || unicode.IsDigit(prev) {
					b.WriteByte('_')
				}
			}
			r = unicode.ToLower(r)
		}
		b.WriteRune(r)
	}
	return b.String()
}

func snakeKeys(v any) any {
	switch t := v.(type) {
	case map[string]any:
		out := make(map[string]any, len(t))
		for k, x := range t {
			out[snake(k)] = snakeKeys(x)
		}
		return out
	case []any:
		for i, x := range t {
			t[i] = snakeKeys(x)
		}
		return t
	}
	return v
}

func fail(w http.ResponseWriter, status int, detail string) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	json.NewEncoder(w).Encode(map[string]string{"detail": detail})
}

func teamSpend(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		fail(w, http.StatusMethodNotAllowed, "Method Not Allowed")
		return
	}
	if r.Header.Get("X-Api-Key") == "" || r.Header.Get("Authorization") == "" {
		fail(w, http.StatusUnauthorized, "Missing credentials")
		return
	}
	io.Copy(io.Discard, io.LimitReader(r.Body, 1<<20))
	req, err := http.NewRequestWithContext(r.Context(), http.MethodPost, upstream+"/teams/spend",
		bytes.NewReader([]byte("{}")))
	if err != nil {
		fail(w, http.StatusInternalServerError, err.Error())
		return
	}
	req.Header.Set("Content-Type", "application/json")
	req.SetBasicAuth(cursorKey, "")
	answer, err := client.Do(req)
	if err != nil {
		fail(w, http.StatusBadGateway, "Cursor API request failed: "+err.Error())
		return
	}
	defer answer.Body.Close()
	var data any
	if err := json.NewDecoder(io.LimitReader(answer.Body, 10<<20)).Decode(&data); err != nil ||
		answer.StatusCode >= 400 {
		fail(w, http.StatusBadGateway, fmt.Sprintf("Cursor API request failed with status %d", answer.StatusCode))
		return
	}
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(map[string]any{"data": snakeKeys(data), "meta": nil})
}

func main() {
	port := os.Getenv("PEER_PORT")
	if port == "" {
		port = "0"
	}
	listener, err := net.Listen("tcp", "127.0.0.1:"+port)
	if err != nil {
		fmt.Fprintln(os.Stderr, "go_peer:", err)
		os.Exit(1)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/api/cursor_analytics/get_team_spend", teamSpend)
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) { fail(w, http.StatusNotFound, "Not Found") })
	fmt.Printf("PORT=%d\n", listener.Addr().(*net.TCPAddr).Port)
	server := &http.Server{Handler: mux, ReadHeaderTimeout: 10 * time.Second, IdleTimeout: 30 * time.Second}
	server.Serve(listener)
}
