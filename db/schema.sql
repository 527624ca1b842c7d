/*
  Demo ERP schema (Firebird 3, dialect 3).

  The database is created with DEFAULT CHARACTER SET WIN1252, so every CHAR,
  VARCHAR and text BLOB below without an explicit character set is WIN1252.
  This file is UTF-8; create-demo-db.sh runs it over a UTF8 attachment, and the
  engine transliterates the literals into the WIN1252 columns.

  Only the tables, columns, generators and triggers the sales server touches are
  here, plus a few bookkeeping columns a real ERP carries. No foreign keys: the
  upload tables take whatever ids the mobile clients send, as the ERP does.
*/

/* ---------------------------------------------------------------- catalogue */

/* Sales representatives; also the mobile login (SENHA) and device registration. */
CREATE TABLE TBVENDEDORES (
  ID              INTEGER NOT NULL,
  NOME            VARCHAR(60) NOT NULL,
  SENHA           VARCHAR(20),
  EMAIL           VARCHAR(80),
  COMISSAO        NUMERIC(9,2) DEFAULT 0,
  ATIVO           CHAR(1) DEFAULT 'S' NOT NULL,
  VEN_APP_CHAVE   VARCHAR(100),
  VEN_APP_TOKEN   VARCHAR(255),
  VEN_APP_BLOQ    CHAR(1) DEFAULT 'N' NOT NULL,
  DATACADASTRO    DATE,
  CONSTRAINT PK_TBVENDEDORES PRIMARY KEY (ID),
  CONSTRAINT CK_TBVENDEDORES_BLOQ CHECK (VEN_APP_BLOQ IN ('S', 'N')),
  CONSTRAINT CK_TBVENDEDORES_ATIVO CHECK (ATIVO IN ('S', 'N'))
);

/* The company running the ERP (one row). REGIME is the tax regime code (CRT). */
CREATE TABLE TBEMPRESA (
  ID                INTEGER NOT NULL,
  RAZAO             VARCHAR(60) NOT NULL,
  FANTASIA          VARCHAR(60),
  CNPJ              VARCHAR(18),
  INSCRICAOESTADUAL VARCHAR(20),
  REGIME            SMALLINT,
  ENDERECO          VARCHAR(60),
  CIDADE            VARCHAR(40),
  ESTADO            CHAR(2),
  CONSTRAINT PK_TBEMPRESA PRIMARY KEY (ID)
);

CREATE TABLE TBCLIENTES (
  ID                INTEGER NOT NULL,
  RAZAOSOCIAL       VARCHAR(80) NOT NULL,
  FANTASIA          VARCHAR(60),
  CNPJCPF           VARCHAR(18),
  INSCRICAOESTADUAL VARCHAR(20),
  CEP               VARCHAR(9),
  ENDERECO          VARCHAR(60),
  NUMERO            VARCHAR(10),
  BAIRRO            VARCHAR(40),
  CIDADE            VARCHAR(40),
  ESTADO            CHAR(2),
  FONE1             VARCHAR(20),
  FONE2             VARCHAR(20),
  CONTATO           VARCHAR(40),
  EMAIL             VARCHAR(80),
  AUT1              CHAR(1),
  IDFORMA           INTEGER,
  IDTRANSP          INTEGER,
  IDVENDEDOR        INTEGER,
  LIMITE            NUMERIC(15,2),
  OBS               BLOB SUB_TYPE TEXT,
  DATACADASTRO      DATE,
  ULTALTERACAO      TIMESTAMP,
  CONSTRAINT PK_TBCLIENTES PRIMARY KEY (ID)
);
CREATE INDEX IX_TBCLIENTES_VENDEDOR ON TBCLIENTES (IDVENDEDOR);

/* Products. NENVIA='NAO' means "send to the mobile clients"; EXCLU=1 marks a
   deleted product. IMAGEM holds the picture file's bytes (PNG or JPEG). */
CREATE TABLE TBPRODUTO (
  ID            INTEGER NOT NULL,
  CODIGO        VARCHAR(20),
  DESCRICAO     VARCHAR(80) NOT NULL,
  UNIDADE       VARCHAR(6),
  MARCA         VARCHAR(40),
  GRUPO         VARCHAR(40),
  VENDA         NUMERIC(15,2),
  ATACADO       NUMERIC(15,2),
  VAREJO        NUMERIC(15,2),
  PROMOCAO      NUMERIC(15,2),
  MEDIO         NUMERIC(15,4),
  ESTOQUE       DOUBLE PRECISION,
  MINIMO        NUMERIC(15,4),
  DESCMAX       NUMERIC(9,2),
  CODLOJA       VARCHAR(20),
  ALIQUOTA      NUMERIC(9,2),
  CST           CHAR(3),
  MVA           NUMERIC(15,4),
  CSTPIS        CHAR(2),
  PIS           NUMERIC(9,4),
  COFINS        NUMERIC(9,4),
  IPI           NUMERIC(9,2),
  OBS           BLOB SUB_TYPE TEXT,
  IMAGEM        BLOB SUB_TYPE 0,
  NENVIA        CHAR(3) DEFAULT 'NAO' NOT NULL,
  EXCLU         SMALLINT DEFAULT 0 NOT NULL,
  DATACADASTRO  DATE,
  ULTALTERACAO  TIMESTAMP,
  CONSTRAINT PK_TBPRODUTO PRIMARY KEY (ID),
  CONSTRAINT CK_TBPRODUTO_NENVIA CHECK (NENVIA IN ('SIM', 'NAO')),
  CONSTRAINT CK_TBPRODUTO_EXCLU CHECK (EXCLU IN (0, 1))
);

/* MVA (tax substitution margin) per state and product; IDPRODUTO NULL = any product. */
CREATE TABLE TBMVA (
  ID         INTEGER NOT NULL,
  UF         CHAR(2) NOT NULL,
  ALIQUOTA   NUMERIC(15,4),
  IDPRODUTO  INTEGER,
  CONSTRAINT PK_TBMVA PRIMARY KEY (ID)
);

/* Payment forms. */
CREATE TABLE TBFORMAPGTO (
  ID         INTEGER NOT NULL,
  DESCRICAO  VARCHAR(60) NOT NULL,
  PRAZO      VARCHAR(30),
  ATIVO      CHAR(1) DEFAULT 'S' NOT NULL,
  CONSTRAINT PK_TBFORMAPGTO PRIMARY KEY (ID)
);

/* ------------------------------------------------------ mobile system tables */

/* Control values of the installed systems, one row per code. The mobile
   system's rows have CTRL_SISTEMA 'MOVIKA'. */
CREATE TABLE G_CTRL (
  CTRL_CODIGO     VARCHAR(30) NOT NULL,
  CTRL_VALOR      VARCHAR(255),
  CTRL_SISTEMA    VARCHAR(20),
  CTRL_DESCRICAO  VARCHAR(100),
  CONSTRAINT PK_G_CTRL PRIMARY KEY (CTRL_CODIGO)
);

/* Order headers. PED_NR is drawn from GEN_G_PED_ID by TRG_G_PED_BI when the
   insert leaves it null. PED_UPDATE='S' marks an order whose state the mobile
   client still has to download. PED_DTENT is the typing date as text
   (dd/mm/yyyy), PED_MEDIAPZ the average term as text. */
CREATE TABLE G_PED (
  PED_NR          INTEGER NOT NULL,
  PED_ENTRADA     DATE,
  PED_CCLI        INTEGER,
  PED_CVEN        INTEGER,
  PED_CTRA        INTEGER,
  PED_CCBR        INTEGER,
  PED_TABELA      SMALLINT,
  PED_AGENTE      INTEGER,
  PED_AGENTETXT   VARCHAR(60),
  PED_PRAZO       VARCHAR(60),
  PED_MEDIAPZ     VARCHAR(10),
  PED_STATUS      VARCHAR(20),
  PED_TABELATXT   VARCHAR(10),
  PED_DIGITADOR   VARCHAR(30),
  PED_TOTAL       NUMERIC(15,2),
  PED_IDMOVEL     VARCHAR(40),
  PED_DTENT       VARCHAR(10),
  PED_OBSI        BLOB SUB_TYPE TEXT,
  PED_ITEM        INTEGER,
  PED_DTSAI       DATE,
  PED_CANCELADO   CHAR(1) DEFAULT 'N',
  PED_UPDATE      CHAR(1) DEFAULT 'N',
  PED_DTHORA      TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT PK_G_PED PRIMARY KEY (PED_NR)
);
CREATE INDEX IX_G_PED_CVEN ON G_PED (PED_CVEN);

CREATE GENERATOR GEN_G_PED_ID;

SET TERM ^ ;
CREATE TRIGGER TRG_G_PED_BI FOR G_PED ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
  IF (NEW.PED_NR IS NULL) THEN
    NEW.PED_NR = GEN_ID(GEN_G_PED_ID, 1);
END^
SET TERM ; ^

/* Invoices (notas fiscais) issued for an order; an order may have none or several. */
CREATE TABLE PED_NF (
  NF_ID          INTEGER NOT NULL,
  NF_PED_NRPED   INTEGER NOT NULL,
  NF_PED_NNF     INTEGER NOT NULL,
  NF_SERIE       VARCHAR(3),
  NF_EMISSAO     DATE,
  NF_VALOR       NUMERIC(15,2),
  CONSTRAINT PK_PED_NF PRIMARY KEY (NF_ID)
);
CREATE INDEX IX_PED_NF_PEDIDO ON PED_NF (NF_PED_NRPED);

/* Pre-sale items: the items of an order, NPREVENDA being the order number
   (G_PED.PED_NR) and CODIGO the product id. ID comes from GEN_TBPREVENDA_ID. */
CREATE TABLE TBPREVENDA (
  ID           INTEGER NOT NULL,
  NPREVENDA    INTEGER NOT NULL,
  CODIGO       INTEGER,
  VALOR        NUMERIC(15,4),
  QTDE         NUMERIC(15,4),
  TOTALITEM    NUMERIC(15,2),
  ITEM_PROM    NUMERIC(15,4),
  ITEM_STATUS  SMALLINT,
  ITEM_CUSTO   NUMERIC(15,4),
  DESCONTO     NUMERIC(15,2),
  ITEM_TABX    VARCHAR(10),
  ITEM_VTAB    NUMERIC(15,4),
  CONSTRAINT PK_TBPREVENDA PRIMARY KEY (ID)
);
CREATE INDEX IX_TBPREVENDA_NPREVENDA ON TBPREVENDA (NPREVENDA);

CREATE GENERATOR GEN_TBPREVENDA_ID;

SET TERM ^ ;
CREATE TRIGGER TRG_TBPREVENDA_BI FOR TBPREVENDA ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
  IF (NEW.ID IS NULL) THEN
    NEW.ID = GEN_ID(GEN_TBPREVENDA_ID, 1);
END^
SET TERM ; ^

/* Per-product stock as the mobile system sees it: on hand, reserved by orders
   (PROD_SLC) and available (PROD_DISP = PROD_ESTOQ - PROD_SLC). */
CREATE TABLE G_PROD (
  PROD_ID       INTEGER NOT NULL,
  PROD_ESTOQ    DOUBLE PRECISION,
  PROD_SLC      DOUBLE PRECISION,
  PROD_DISP     DOUBLE PRECISION,
  PROD_UPDATE   CHAR(1) DEFAULT 'S',
  PROD_DTUPDATE TIMESTAMP,
  CONSTRAINT PK_G_PROD PRIMARY KEY (PROD_ID)
);

/* Synchronisation flags: 'S' = changed since the mobile client last acknowledged. */
CREATE TABLE G_CLI (
  CLI_ID        INTEGER NOT NULL,
  CLI_UPDATE    CHAR(1) DEFAULT 'S',
  CLI_DTUPDATE  TIMESTAMP,
  CONSTRAINT PK_G_CLI PRIMARY KEY (CLI_ID)
);

CREATE TABLE G_IMAGEM (
  IMG_ID        INTEGER NOT NULL,
  IMG_UPDATE    CHAR(1) DEFAULT 'S',
  IMG_DTUPDATE  TIMESTAMP,
  CONSTRAINT PK_G_IMAGEM PRIMARY KEY (IMG_ID)
);

COMMIT;
