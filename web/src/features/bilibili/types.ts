// The records of the Bilibili login (JSON, camelCase keys).

/** The payload of "bbdown-login-qr": the QR code of a login job as a data URL. */
export interface BbdownLoginQr {
  jobId: string;
  dataUrl: string;
}
